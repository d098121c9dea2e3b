/*
 * Turns a server error into display text by using its code as a lookup key and falling back from
 * table to table, finally to the error's own description. Both entry points then put the real lock
 * time into a 401020 text. The one state involved is the wrong-code counter, which the caller owns
 * and passes in.
 */
#include "client/signin/ZTLoginErrorText.h"

#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"

namespace {

const QString kMessages = QStringLiteral("Messages");
const QString kBackUp = QStringLiteral("BackUpMessages");
const QString kLoginVerify = QStringLiteral("LoginVerify");
constexpr qint64 kLockedCode = 401020;

}  // namespace

QString ZTLoginErrorText::tableText(const QString& key, const QString& table) {
    const QString text = zt::bundle::localizedString(key, table);
    // The lookup echoes a key it cannot find, so an entry whose text equals its key also counts as
    // missing.
    return text == key ? QString() : text;
}

// With lockTime "30", "1 hour" becomes "30 minutes". The search stops at the first word that
// occurs, so a text is rewritten in one language only.
QString ZTLoginErrorText::rewriteLockTime(const QString& text, const QString& lockTime) {
    struct Word {
        const char16_t* word;
        const char16_t* pattern;
    };
    static const Word words[] = {{u"一小时", u"%@分钟"}, {u"一小時", u"%@分鐘"}, {u"1 hour", u"%@ minutes"}};
    for (const Word& w : words) {
        const QString word = QString::fromUtf16(w.word);
        if (!text.contains(word)) continue;
        QString out = text;
        return out.replace(word, zt::bundle::format(QString::fromUtf16(w.pattern), {lockTime}));
    }
    return text;
}

QString ZTLoginErrorText::loginText(const zt::Error& error) {
    const QString key = QString::number(error.code());
    QString text = tableText(key, kMessages);
    if (text.isEmpty()) text = tableText(key, kBackUp);
    if (text.isEmpty())
        text = zt::bundle::localizedString(QStringLiteral("LoginFailedBy"), kMessages) + error.localizedDescription();
    const std::optional<QString> lock = lockTime(error);
    if (error.code() == kLockedCode && lock) {
        // The lock time is rewritten before the prefix is added, so the prefix is never searched
        // for hour words.
        text = zt::bundle::localizedString(QStringLiteral("您输入错误次数超过限制，")) + rewriteLockTime(text, *lock);
    }
    return text;
}

QString ZTLoginErrorText::verifyText(const zt::Error& error, int& wrongCodes) {
    static const qint64 verifyCodes[] = {401003, 401004, 401009, 401011, 401020, 401021, 401031, 404029};
    const QString key = QString::number(error.code());
    // The listed codes take their wording from "LoginVerify"; other codes use "Messages".
    const bool fromVerify = std::find(std::begin(verifyCodes), std::end(verifyCodes), error.code()) != std::end(verifyCodes);
    QString text = zt::bundle::localizedString(key, fromVerify ? kLoginVerify : kMessages);
    if (error.code() == 401039 || error.code() == 401056) {
        // Tested before counting: values 0, 1 and 2 keep the table text, and 3, the fourth wrong
        // code, switches it. Call this once per error, as each call counts.
        if (wrongCodes >= 3) text = zt::bundle::localizedString(QStringLiteral("验证码错误次数过多"), kLoginVerify);
        ++wrongCodes;
    }
    // This lookup did not go through tableText, so an echoed key has to be recognised here.
    if (text.isEmpty() || text == key) text = tableText(key, kBackUp);
    if (text.isEmpty()) text = error.localizedDescription();
    const std::optional<QString> lock = lockTime(error);
    if (error.code() == kLockedCode && lock) text = rewriteLockTime(text, *lock);
    return text;
}
