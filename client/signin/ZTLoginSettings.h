#pragma once
// The stored settings of the sign-in windows: keys of the client's standard
// defaults, and the two passwords, which live in the keychain only (service
// per kind, account attribute = the account name). Passwords never reach the
// defaults file; an "EncryptPassword" left there by an older installation is
// removed whenever it is seen, and moved into the keychain only when the
// keychain holds no remembered password yet.

#include <QString>
#include <optional>

namespace zt {
class SecretStore;
}

class ZTLoginSettings {
public:
    static inline const QString kAccountName = QStringLiteral("AccountName");
    static inline const QString kAutoLogin = QStringLiteral("AutoLogin");
    static inline const QString kAuthBySms = QStringLiteral("authbysms");
    static inline const QString kAuthByEmail = QStringLiteral("authbyemail");
    static inline const QString kLoginUserName = QStringLiteral("loginusername");
    static inline const QString kLoginVcode = QStringLiteral("loginvcode");
    static inline const QString kOldTelNum = QStringLiteral("oldtelnum");
    static inline const QString kIsDuplicateSended = QStringLiteral("isduplicatesended");
    static inline const QString kVerifyPhoneNumber = QStringLiteral("loginverifyphonenumber");
    static inline const QString kVerifyTimer = QStringLiteral("loginverifytimer");
    static inline const QString kServerID = QStringLiteral("ServerID");
    static inline const QString kAuthPort = QStringLiteral("AuthportNew");
    static inline const QString kLegacyPassword = QStringLiteral("EncryptPassword");

    // Keychain services of the two passwords.
    static inline const QString kRememberedService = QStringLiteral("com.zentrove.client.password");
    static inline const QString kPendingService = QStringLiteral("com.zentrove.client.pending-password");

    // The remembered password of account (after the legacy migration); empty when none.
    static QString rememberedPassword(const QString& account);
    // Stores it, or removes the item for an empty password.
    static void setRememberedPassword(const QString& account, const QString& password);
    static QString pendingPassword(const QString& account);
    static void setPendingPassword(const QString& account, const QString& password);

    // The legacy migration on its own (run by rememberedPassword).
    static void migrateLegacyPassword(const QString& account);
};
