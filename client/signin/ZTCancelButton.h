#pragma once
// Cancel of the server-settings window; the pressed image stays until the mouse leaves.

#include "client/signin/ZTImageButton.h"
#include "client/signin/ZTThemeColors.h"
#include "platform/bundle/Bundle.h"

class ZTCancelButton : public ZTImageButton {
public:
    explicit ZTCancelButton(QWidget* parent = nullptr)
        : ZTImageButton(QStringLiteral("Cancel-Normal.png"), QStringLiteral("Cancel-Enter.png"),
                        QStringLiteral("Cancel-MouseDown.png"), OnRelease::KeepImage, parent) {
        setText(zt::bundle::localizedString(QStringLiteral("CancelBtnTitle"), QStringLiteral("ServerSettingWindowController")));
        setTitleColour(ZTThemeColors::cmyk(0, 0, 0, 0.6863));
    }
};
