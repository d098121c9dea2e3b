#pragma once
// The terms-of-use window: the server's text, shown literally, and an
// agreement box; the first tick records the agreement on the server (once
// per controller, also when that fails), and the open button leads on to the
// drive only while the box is ticked. It has no close path of its own.

#include <QWidget>

class QPlainTextEdit;
class QPushButton;
class ZTReadProcotolButton;

class UserProtocolWindowController : public QWidget {
    Q_OBJECT
public:
    explicit UserProtocolWindowController(QWidget* parent = nullptr);

    void loadUserProtocol(const QString& text);
    void showVolume();
    void showBtnShowVolumeNormal();
    void showBtnShowVolumeDisable();
    bool bFirstClickReadProtocol() const { return bFirstClickReadProtocol_; }

    QPlainTextEdit* txtViewUserProtocol = nullptr;
    ZTReadProcotolButton* btnReadUserProtocol = nullptr;
    QPushButton* btnShowVolume = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool bFirstClickReadProtocol_ = false;
};
