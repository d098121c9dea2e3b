#pragma once
// The accessory view of the error-code alert: the error's suggestion, a blue
// code line that opens the online help page for error codes, and the check
// box that silences the same alert. The alert keeps the controller so that
// its caller reads checkBoxBtn after the run.

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

class ZTAlertViewController : public QWidget {
    Q_OBJECT
public:
    // User-defaults key of the help page's address, and its default.
    static const QString kErrorCodeHelpURLKey;
    static const QString kDefaultErrorCodeHelpURL;

    explicit ZTAlertViewController(QWidget* parent = nullptr);

    // The address of the error-code help page: the setting, else the default.
    static QString errorCodeHelpURL();

    QLabel* informationText = nullptr;    // plain text
    QPushButton* errorCodeBtn = nullptr;  // flat, blue title; clicked: openURL()
    QCheckBox* checkBoxBtn = nullptr;

public slots:
    // Opens the error-code help page in the default browser.
    void openURL();
};
