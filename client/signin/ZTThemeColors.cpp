/*
 * Looks up texts and colours in the "ZTOEM" property list. Both lookups locate and parse the file
 * on every call and keep nothing between calls.
 */
#include "client/signin/ZTThemeColors.h"

#include "foundation/NSColor+ZTColor.h"
#include "platform/bundle/Bundle.h"
#include "platform/bundle/PropertyList.h"

QString ZTThemeColors::oemString(const QString& key) {
    const QString path = zt::bundle::pathForResource(QStringLiteral("ZTOEM"), QStringLiteral("plist"));
    if (path.isEmpty()) return {};
    const std::optional<QVariant> plist = zt::plist::readFile(path);
    if (!plist) return {};
    const QVariant v = plist->toMap().value(key);
    // A number or boolean stored under the key is not converted; it gives a null string.
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QColor ZTThemeColors::color(Role role) {
    // Indexed by Role, so the rows must keep the enum's order: Pressed is 2 and picks "pushColor".
    static const struct {
        const char* key;
        const char* fallback;
    } table[] = {{"themeColor", "0xDD3333"}, {"hoverColor", "0xF34343"}, {"pushColor", "0xB71B1C"},
                 {"disabledColor", "0xEF6868"}};
    const QString path = zt::bundle::pathForResource(QStringLiteral("ZTOEM"), QStringLiteral("plist"));
    std::optional<QVariant> plist;
    if (!path.isEmpty()) plist = zt::plist::readFile(path);
    const QVariantMap map = plist ? plist->toMap() : QVariantMap();
    const QString key = QLatin1String(table[role].key);
    const QString text = map.contains(key) ? map.value(key).toString() : QLatin1String(table[role].fallback);
    return ZTColor::ztColorWithHexString(text);
}
