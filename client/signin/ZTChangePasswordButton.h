#pragma once
// Text link "修改密码" of the settings window. At set-up it reads the user
// record once (synchronously): with an answer it is shown only for "usertype"
// "1" (number or text); without one it keeps its visibility.

#include "client/signin/ZTLinkButton.h"

#include <QVariantMap>
#include <functional>
#include <optional>

class ZTChangePasswordButton : public ZTLinkButton {
public:
    using UserInfoSource = std::function<std::optional<QVariantMap>()>;
    // source: the user-record request; default: ZTNetworking::requestUserInfo.
    explicit ZTChangePasswordButton(QWidget* parent = nullptr, UserInfoSource source = {});
    QVariantMap dicUserInfo() const { return dicUserInfo_; }

private:
    QVariantMap dicUserInfo_;
};
