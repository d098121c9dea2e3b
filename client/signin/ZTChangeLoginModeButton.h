#pragma once
// Text link of the sign-in window: the switch of sign-in mode and the
// forgotten-password link. Its title is its own text looked up in the default table.

#include "client/signin/ZTLinkButton.h"
#include "client/signin/ZTThemeColors.h"
#include "platform/bundle/Bundle.h"

class ZTChangeLoginModeButton : public ZTLinkButton {
public:
    explicit ZTChangeLoginModeButton(const QString& titleKey, QWidget* parent = nullptr)
        : ZTLinkButton(ZTThemeColors::cmyk(0.7647, 0.4431, 0, 0), ZTThemeColors::cmyk(0.5451, 0.3176, 0, 0),
                       ZTThemeColors::cmyk(1.0, 0.5804, 0, 0), Qt::AlignRight, parent) {
        setText(zt::bundle::localizedString(titleKey));
        sizeToFit();
    }
};
