#pragma once
// The agreement check box of the terms window: mouse-up toggles it and posts
// "NotificationAlreadyReadUserProcotol" (now on) or
// "NotificationNotReadUserProcotol" (now off); mouse-down does nothing.

#include <QCheckBox>

class ZTReadProcotolButton : public QCheckBox {
public:
    explicit ZTReadProcotolButton(QWidget* parent = nullptr) : QCheckBox(parent) {}

protected:
    void mousePressEvent(QMouseEvent*) override {}
    void mouseMoveEvent(QMouseEvent*) override {}
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
