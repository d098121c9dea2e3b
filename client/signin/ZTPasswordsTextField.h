#pragma once
// Secure text field of the sign-in windows: password echo (Qt refuses copy
// and cut there; paste works), focus reported to its ztdelegate.

#include "client/signin/ZTUserTextField.h"

class ZTPasswordsTextField : public ZTUserTextField {
public:
    explicit ZTPasswordsTextField(int tag = 0, QWidget* parent = nullptr) : ZTUserTextField(tag, parent) {
        setEchoMode(QLineEdit::Password);
    }
};
