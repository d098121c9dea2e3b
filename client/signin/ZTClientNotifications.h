/*
 * Gives poster and observer one shared constant per notification, so that neither repeats the
 * string. As inline variables they are one object across all sources that include the header. The
 * centre is not part of the name: whoever posts has to pick the in-process or the distributed one,
 * as grouped below.
 */
#pragma once
// Names of the client's in-process notifications (default centre); the
// window routing of the shell observes them.

#include <QString>

namespace zt::client {
inline const QString kLoginSuccess = QStringLiteral("NotificationLoginSuccess");
inline const QString kWantLoginVerifyWindow = QStringLiteral("NotificationWantLoginVerifyWindow");
inline const QString kWantServerSettingWindow = QStringLiteral("NotificationWantServerSettingWindow");
inline const QString kWantForgetPWDWindow = QStringLiteral("NotificationWantForgetPWDWindow");
inline const QString kWantLoginWindow = QStringLiteral("NotificationWantLoginWindow");
inline const QString kLoginVerifyWantLoginWindow = QStringLiteral("NotificationLoginVerifyWantLoginWindow");
// ZTChangePasswordController posts this after a successful password change, once its own window is
// closed.
inline const QString kCloseLoginVerifyWindow = QStringLiteral("NotificationCloseLoginVerifyWindow");
inline const QString kCloseThirdLoginWindowShowLoginWindow =
    QStringLiteral("NotificationCloseThirdLoginWindowShowLoginWindow");
inline const QString kUserProtocolShowVolume = QStringLiteral("NotificationUserProtocolShowVolume");
// Notifications are matched by the string, so its spelling has to stay the same for poster and
// observer.
inline const QString kAlreadyReadUserProcotol = QStringLiteral("NotificationAlreadyReadUserProcotol");
inline const QString kNotReadUserProcotol = QStringLiteral("NotificationNotReadUserProcotol");
inline const QString kServerSettingFieldActive = QStringLiteral("NotificationZTServerSettingTextFieldActive");
inline const QString kServerSettingFieldDeactive = QStringLiteral("NotificationZTServerSettingTextFieldDeactive");
// Distributed (other processes): the drive service quits on it.
inline const QString kStopZentroveTarnhold = QStringLiteral("NotificationStopZentroveTarnhold");
}  // namespace zt::client
