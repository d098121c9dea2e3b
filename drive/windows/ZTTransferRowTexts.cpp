/*
 * Pure string helpers that turn the raw values of a transfer (part counts, an error string, a
 * bundle version, paths) into what a row shows. They keep no state and can be called in any order;
 * only the failure text goes to the bundle for translations, and it uses the version helper for
 * its link.
 */
#include "drive/windows/ZTTransferRowTexts.h"

#include "platform/bundle/Bundle.h"

#include <QStringList>
#include <algorithm>

namespace zt::windows {

ZTProgressText progressText(qint64 uploadPartIndex, std::optional<qint64> totalPartIndex) {
    if (!totalPartIndex || *totalPartIndex <= 0) return {QStringLiteral("0%"), 0};
    const double fraction = std::clamp(double(uploadPartIndex) / double(*totalPartIndex), 0.0, 1.0);
    // The cast drops the fraction: 199 of 200 parts is 99.5 and shows as 99%.
    const int percent = int(fraction * 100);
    return {QStringLiteral("%1%").arg(percent), percent};
}

QString shortVersion(const QString& bundleVersion) {
    // An empty version splits into one empty part and so ends as "0.0.0"; "1..3" gives "1.0.3".
    QStringList parts = bundleVersion.split(QLatin1Char('.'));
    for (QString& p : parts)
        if (p.isEmpty()) p = QStringLiteral("0");
    while (parts.size() < 3) parts.append(QStringLiteral("0"));
    return parts.mid(0, 3).join(QLatin1Char('.'));
}

ZTFailureText failureText(const QString& error, const QString& bundleVersion) {
    struct Kind {
        const char* code;
        const char* text;
        const char* linkKey;
    };
    static const Kind kinds[] = {{"0x01000001", "文件名过长", "filenametoolong"},
                                 {"0x01000002", "文件路径过长", "filepathtoolong"}};
    for (const Kind& k : kinds) {
        if (!error.contains(QLatin1String(k.code))) continue;
        const QString first = bundle::localizedString(QString::fromUtf8(k.text));
        // The code is put in before the lookup, so the string table needs one entry for each code.
        const QString second =
            bundle::localizedString(QStringLiteral("(错误码：%1)").arg(QLatin1String(k.code)));
        const QString address = bundle::format(QStringLiteral("%@&version=%@"),
                                               {bundle::localizedString(QLatin1String(k.linkKey)),
                                                shortVersion(bundleVersion)});
        ZTFailureText out;
        out.plain = first + second;
        // Each piece is escaped by itself, so the "&" before "version" becomes an entity inside
        // the href and only the anchor tags act as markup.
        out.html = first.toHtmlEscaped() + QStringLiteral("<a href=\"") + address.toHtmlEscaped() +
                   QStringLiteral("\">") + second.toHtmlEscaped() + QStringLiteral("</a>");
        return out;
    }
    return {error, {}};
}

QString namePathBelowSpace(const QString& displayPath) {
    const QStringList parts = displayPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) return {};
    return parts.mid(1).join(QLatin1Char('/'));
}

bool isLocalPath(const QString& path, const QString& mountPoint) {
    if (mountPoint.isEmpty()) return true;
    QString mount = mountPoint;
    while (mount.size() > 1 && mount.endsWith(QLatin1Char('/'))) mount.chop(1);
    // The added slash keeps siblings apart: with the mount at "/mnt/drive", "/mnt/drive2/a" is
    // local.
    return path != mount && !path.startsWith(mount + QLatin1Char('/'));
}

}  // namespace zt::windows
