#pragma once
// The coloured push button of the server-settings window.

#include "client/signin/ZTColorButton.h"

class ZTConfirmButton : public ZTColorButton {
public:
    explicit ZTConfirmButton(QWidget* parent = nullptr)
        : ZTColorButton({QStringLiteral("ConfirmBtnTitle"), QStringLiteral("ServerSettingWindowController"), QStringLiteral(""), 2.5, false, false,
                         true},
                        parent) {}
};
