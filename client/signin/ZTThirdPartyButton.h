#pragma once
// The coloured push button of the ticket sign-in button of the sign-in window; always fires.

#include "client/signin/ZTColorButton.h"

class ZTThirdPartyButton : public ZTColorButton {
public:
    explicit ZTThirdPartyButton(QWidget* parent = nullptr)
        : ZTColorButton({QStringLiteral("ThirdPartyButtonTitle"), QStringLiteral("LoginWindowController"), QStringLiteral(""), 3, true, true,
                         false},
                        parent) {}
};
