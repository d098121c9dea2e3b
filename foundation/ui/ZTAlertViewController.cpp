/*
 * Lays out the three widgets shown inside the error-code alert and opens the help page when the
 * code line is clicked. The widgets start without texts; the alert's factory fills them in and the
 * alert later reads the check box. A click runs openURL(), which asks errorCodeHelpURL() for the
 * address and leaves the opening to ZTAlert::openURL().
 */
#include "foundation/ui/ZTAlertViewController.h"

#include "foundation/ui/ZTAlert.h"
#include "platform/defaults/Defaults.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

const QString ZTAlertViewController::kErrorCodeHelpURLKey = QStringLiteral("ZTErrorCodeHelpURL");
const QString ZTAlertViewController::kDefaultErrorCodeHelpURL =
    QStringLiteral("https://help.zentrove.example/error-codes.html");

ZTAlertViewController::ZTAlertViewController(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ZTAlertViewController"));

    informationText = new QLabel(this);
    informationText->setObjectName(QStringLiteral("informationText"));
    informationText->setTextFormat(Qt::PlainText);
    informationText->setWordWrap(true);
    informationText->setTextInteractionFlags(Qt::TextSelectableByMouse);

    errorCodeBtn = new QPushButton(this);
    errorCodeBtn->setObjectName(QStringLiteral("errorCodeBtn"));
    errorCodeBtn->setFlat(true);
    errorCodeBtn->setCursor(Qt::PointingHandCursor);
    errorCodeBtn->setStyleSheet(QStringLiteral("QPushButton { color: #0000FF; border: none; text-align: left; }"));
    connect(errorCodeBtn, &QPushButton::clicked, this, &ZTAlertViewController::openURL);

    checkBoxBtn = new QCheckBox(this);
    checkBoxBtn->setObjectName(QStringLiteral("checkBoxBtn"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(informationText);
    // Left alignment keeps the button as wide as its title, so the empty space beside it is not
    // clickable.
    layout->addWidget(errorCodeBtn, 0, Qt::AlignLeft);
    layout->addWidget(checkBoxBtn);
}

QString ZTAlertViewController::errorCodeHelpURL() {
    // The setting is read at each call, so a change applies to the next click. Trimming makes a
    // value of blanks count as unset.
    const QString configured = zt::Defaults::standard().string(kErrorCodeHelpURLKey).trimmed();
    return configured.isEmpty() ? kDefaultErrorCodeHelpURL : configured;
}

void ZTAlertViewController::openURL() { ZTAlert::openURL(QUrl(errorCodeHelpURL())); }
