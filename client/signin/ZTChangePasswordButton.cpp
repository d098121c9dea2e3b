/*
 * Decides once, while the link is being built, whether it is shown, from a user record fetched
 * through the given source or, without one, through the shared ZTNetworking.
 */
#include "client/signin/ZTChangePasswordButton.h"

#include "client/signin/ZTThemeColors.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"

ZTChangePasswordButton::ZTChangePasswordButton(QWidget* parent, UserInfoSource source)
    : ZTLinkButton(ZTThemeColors::color(ZTThemeColors::Normal), ZTThemeColors::color(ZTThemeColors::MouseOver),
                   ZTThemeColors::color(ZTThemeColors::Pressed), Qt::AlignLeft, parent) {
    setText(zt::bundle::localizedString(QStringLiteral("修改密码")));
    sizeToFit();
    const std::optional<QVariantMap> info =
        source ? source() : ZTNetworking::sharedNetworking().requestUserInfo();
    // With no answer, dicUserInfo_ stays empty as well.
    if (!info) return;
    dicUserInfo_ = *info;
    const QVariant type = info->value(QStringLiteral("usertype"));
    // A numeric 1.0 goes through an integer and gives "1", so number and text meet in one
    // comparison.
    const QString text = type.typeId() == QMetaType::Double ? QString::number(type.toLongLong()) : type.toString();
    setVisible(text == QLatin1String("1"));
}
