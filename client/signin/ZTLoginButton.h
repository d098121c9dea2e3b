#pragma once
// The coloured push button of the sign-in window.

#include "client/signin/ZTColorButton.h"

class ZTLoginButton : public ZTColorButton {
public:
    explicit ZTLoginButton(QWidget* parent = nullptr)
        : ZTColorButton({QStringLiteral("LoginButtonTitle"), QStringLiteral("LoginWindowController"), QStringLiteral("LoginingButtonTitle"), 3, true, false,
                         true},
                        parent) {}
};
