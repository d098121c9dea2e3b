/*
 * Reads typed fields out of a server entry's key-value map. Text accessors go through text(),
 * which accepts strings only, while numeric ones go through integerValue(), which converts
 * numbers, booleans and digit strings and clamps instead of overflowing. Nothing is cached, so a
 * changed value shows on the next call.
 */
#include "drive/store/NSMutableDictionary+Descriptor.h"

#include <cmath>
#include <limits>

namespace {

qint64 clampDouble(double d) {
    if (std::isnan(d)) return 0;
    // As a double this constant rounds up to 2^63, one past the largest qint64, so the >= test
    // catches every value too large to cast.
    constexpr double kMax = 9223372036854775807.0;
    if (d >= kMax) return std::numeric_limits<qint64>::max();
    if (d <= -kMax) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);  // truncates toward zero
}

qint64 parseLeadingInteger(const QString& s) {
    int i = 0;
    const int n = s.size();
    while (i < n && s.at(i).isSpace()) ++i;
    bool negative = false;
    if (i < n && (s.at(i) == QLatin1Char('+') || s.at(i) == QLatin1Char('-'))) {
        negative = s.at(i) == QLatin1Char('-');
        ++i;
    }
    // Accumulate as a negative number so that the minimum value fits.
    qint64 acc = 0;
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    bool overflow = false;
    for (; i < n; ++i) {
        const QChar c = s.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
        const int digit = c.unicode() - '0';
        // Once out of range, further digits cannot bring the number back, so they are only
        // skipped.
        if (overflow) continue;
        // Tests before multiplying, since signed overflow is undefined. With acc at
        // -922337203685477580, digit 8 passes and gives exactly the minimum, while digit 9 is
        // refused.
        if (acc < (kMin + digit) / 10) {
            overflow = true;
            continue;
        }
        acc = acc * 10 - digit;
    }
    if (overflow) return negative ? kMin : std::numeric_limits<qint64>::max();
    if (negative) return acc;
    // Without a minus sign, 9223372036854775808 also accumulates to the minimum, whose negation
    // does not fit, so it clamps to the maximum.
    return acc == kMin ? std::numeric_limits<qint64>::max() : -acc;
}

}  // namespace

namespace zt {

ItemDescriptor ItemDescriptor::descriptorWithItemDic(const QVariantMap& dic, qint64 type) {
    ItemDescriptor d(dic);
    // Inserted after the copy, so it overrides any "type" the server's own object carried.
    d.values_.insert(QStringLiteral("type"), type);
    return d;
}

qint64 ItemDescriptor::integerValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Long:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong: {
        const qulonglong u = value.toULongLong();
        // Compared while still unsigned; casting first would turn values above the signed maximum
        // negative.
        return u > static_cast<qulonglong>(std::numeric_limits<qint64>::max())
                   ? std::numeric_limits<qint64>::max()
                   : static_cast<qint64>(u);
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return clampDouble(value.toDouble());
    case QMetaType::QString:
        return parseLeadingInteger(value.toString());
    default:
        return 0;
    }
}

QString ItemDescriptor::text(const QString& key) const {
    const auto it = values_.constFind(key);
    // A number under a text key counts as absent and is not turned into digits.
    if (it == values_.constEnd() || it->typeId() != QMetaType::QString) return {};
    return it->toString();
}

qint64 ItemDescriptor::type() const { return integerValue(value(QStringLiteral("type"))); }
QString ItemDescriptor::name() const { return text(QStringLiteral("name")); }
QString ItemDescriptor::rev() const { return text(QStringLiteral("rev")); }
QString ItemDescriptor::identifier() const { return text(QStringLiteral("docid")); }
QString ItemDescriptor::otag() const { return text(QStringLiteral("otag")); }
qint64 ItemDescriptor::attrbute() const { return integerValue(value(QStringLiteral("attr"))); }
qint64 ItemDescriptor::size() const { return integerValue(value(QStringLiteral("size"))); }
qint64 ItemDescriptor::modifiedTime() const { return integerValue(value(QStringLiteral("modified"))); }
qint64 ItemDescriptor::clientTime() const { return integerValue(value(QStringLiteral("client_mtime"))); }
QString ItemDescriptor::docname() const { return formatDocName(text(QStringLiteral("docname"))); }

unsigned ItemDescriptor::docType() const {
    const qint64 t = integerValue(value(QStringLiteral("doctype")));
    switch (t) {
    case 1: case 2: case 3: case 4: case 5:
        return static_cast<unsigned>(t);
    case 6:
        return 2;  // shown together with the group documents
    default:
        return 0;
    }
}

QString ItemDescriptor::formatDocName(const QString& text) {
    if (text.isEmpty()) return {};
    QString copy = text;
    copy.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return copy;
}

}  // namespace zt
