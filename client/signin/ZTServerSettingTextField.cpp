/*
 * Sets up the server-settings field and turns its focus changes into notifications that carry the
 * field's tag as text, so one observer can tell several fields apart.
 */
#include "client/signin/ZTServerSettingTextField.h"

#include "client/signin/ZTThemeColors.h"
#include "platform/notify/NotificationCenter.h"

ZTServerSettingTextField::ZTServerSettingTextField(int tag, QWidget* parent) : QLineEdit(parent), tag_(tag) {
    color_Active = ZTThemeColors::color(ZTThemeColors::Normal);
    // Black at 42 % opacity.
    color_Deactive = QColor::fromRgbF(0, 0, 0, 0.42f);
    setTextMargins(10, 5, 10, 5);
    setFrame(false);
}

void ZTServerSettingTextField::focusInEvent(QFocusEvent* e) {
    // The base class goes first, so the field has handled its own focus change before observers
    // hear of it.
    QLineEdit::focusInEvent(e);
    zt::notify::NotificationCenter::defaultCenter().post(QStringLiteral("NotificationZTServerSettingTextFieldActive"), {},
                                                         {{QStringLiteral("Active"), QString::number(tag_)}});
}

void ZTServerSettingTextField::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    zt::notify::NotificationCenter::defaultCenter().post(QStringLiteral("NotificationZTServerSettingTextFieldDeactive"), {},
                                                         {{QStringLiteral("Deactive"), QString::number(tag_)}});
}
