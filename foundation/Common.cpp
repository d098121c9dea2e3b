/*
 * Four independent, stateless helpers cut values out of text, bytes and paths, and a fifth builds
 * a folder path from a bundled resource. Searches that find nothing end in an empty result or
 * none, never an exception of their own. The path comparison is purely textual and does not touch
 * the disk.
 */
#include "foundation/Common.h"

#include "foundation/NSString+PathUtils.h"
#include "platform/bundle/Bundle.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace zt {

namespace {

// Last path component: the name after the last slash, trailing slashes
// ignored; "/" for the root.
QString lastPathComponent(const QString& path) {
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/')) --end;
    const QString trimmed = path.left(end);
    if (trimmed == QLatin1String("/")) return trimmed;
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? trimmed : trimmed.mid(slash + 1);
}

// The last component is removed as text wherever it occurs, not just at the end: "/x/ab" gives
// "/x/", while "/a/b/a" gives "//b/". The comparison is case-sensitive.
QString withoutOwnLastComponent(const QString& path) {
    const QString last = lastPathComponent(path);
    if (last.isEmpty()) return path;
    QString result = path;
    return result.remove(last);
}

}  // namespace

std::optional<QString> Common::catchValue(const QString& text, const QString& pattern) {
    const QRegularExpression re(pattern, QRegularExpression::DotMatchesEverythingOption |
                                             QRegularExpression::UseUnicodePropertiesOption);
    if (!re.isValid()) return std::nullopt;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // With "(a)|(b)" on "b", group 1 took no part, so group 2 is returned. A pattern without
        // groups yields none even when it matches.
        for (int group = 1; group <= m.lastCapturedIndex(); ++group) {
            if (m.hasCaptured(group)) return m.captured(group);
        }
    }
    return std::nullopt;
}

QByteArray Common::getDataWithBoundary(const QString& boundary, const QByteArray& data, QVariantMap* /*metaData*/) {
    const QByteArray b = boundary.toUtf8();
    // An empty boundary would match at every position, so it is refused first.
    if (b.isEmpty()) return {};
    const qsizetype last = data.lastIndexOf(b);
    if (last < 0) return {};
    const QByteArray beforeLast = data.left(last);
    const qsizetype second = beforeLast.lastIndexOf(b);
    if (second < 0) return {};
    const QByteArray beforeSecond = beforeLast.left(second);
    const qsizetype third = beforeSecond.lastIndexOf(b);
    if (third < 0) return {};
    const QByteArray part = beforeSecond.mid(third + b.size());
    // A shorter part would make the length below negative, which mid() takes as "up to the end".
    // "\r\nhi\r\n" has 6 bytes, so 2 remain: "hi".
    if (part.size() < 4) return {};
    return part.mid(2, part.size() - 4);
}

bool Common::isParentPathSame(const QString& path, const QString& otherPath) {
    return withoutOwnLastComponent(path) == withoutOwnLastComponent(otherPath);
}

std::optional<QString> Common::getRootPath() {
    const QString resource = bundle::pathForResource(QStringLiteral("zentrove"), QStringLiteral("sqlite"));
    if (resource.isEmpty()) return std::nullopt;
    return QFileInfo(resource).path() + QStringLiteral("/DocRoot/");
}

bool Common::isUndeleteNode(const QString& path) {
    if (path.isEmpty()) return false;
    // "/a" counts 2 and qualifies; "/a/b" counts 3 and does not.
    return PathUtils::componentCount(path) < 3;
}

}  // namespace zt
