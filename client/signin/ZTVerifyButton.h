#pragma once
// The coloured push button of the second-factor window.

#include "client/signin/ZTColorButton.h"

class ZTVerifyButton : public ZTColorButton {
public:
    explicit ZTVerifyButton(QWidget* parent = nullptr)
        : ZTColorButton({QStringLiteral("verify"), QStringLiteral("LoginVerify"), QStringLiteral("verifing"), 3, true, true,
                         true},
                        parent) {}
};
