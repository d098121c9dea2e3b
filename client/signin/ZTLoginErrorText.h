#pragma once
// The texts the sign-in windows show for a server error.

#include "platform/core/Error.h"

#include <QString>

class ZTLoginErrorText {
public:
    // Sign-in window: "Messages", else "BackUpMessages", else "LoginFailedBy"
    // followed by the error's description; a 401020 with a lock time gets the
    // hour word rewritten and the lock prefix in front.
    static QString loginText(const zt::Error& error);

    // Second-factor window. wrongCodes is the process-wide wrong-code counter,
    // counted up here for 401039 and 401056; from the fourth wrong code on the
    // text is "验证码错误次数过多". A 401020 gets no prefix.
    static QString verifyText(const zt::Error& error, int& wrongCodes);

    // The first of "一小时", "一小時", "1 hour" found in text, replaced at every
    // occurrence by the minutes of lockTime; text unchanged when none occurs.
    // Literal replacement: neither text is ever used as a format.
    static QString rewriteLockTime(const QString& text, const QString& lockTime);

    // The table text of key, none when the table has no entry (the lookup
    // answers the key).
    static QString tableText(const QString& key, const QString& table);
};
