#pragma once
// Text field of the server-settings window: focus taken posts
// "NotificationZTServerSettingTextFieldActive" with {"Active": tag}, editing
// ended "NotificationZTServerSettingTextFieldDeactive" with {"Deactive": tag}
// (decimal text), to the default in-process centre, no object.

#include <QColor>
#include <QLineEdit>

class ZTServerSettingTextField : public QLineEdit {
public:
    explicit ZTServerSettingTextField(int tag, QWidget* parent = nullptr);
    int tag() const { return tag_; }
    QColor color_Active;
    QColor color_Deactive;

protected:
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    int tag_;
};
