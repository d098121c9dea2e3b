// Free-name search and open-file test of ZTItemManager.

#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTOpenFileProbe.h"
#include "platform/log/Log.h"

#include <QRegularExpression>
#include <random>

namespace zt {

namespace {

// Numbered candidates tried before random numbers are drawn.
constexpr int kMaxNumberedCandidates = 10000;
// Random candidates tried after that; then the last one is answered.
constexpr int kMaxRandomCandidates = 100;

struct SplitPath {
    QString folder;  // "" for a bare name, "/" for the root
    QString name;
};

SplitPath split(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return {QString(), p};
    return {slash == 0 ? QStringLiteral("/") : p.left(slash), p.mid(slash + 1)};
}

QString join(const QString& folder, const QString& name) {
    if (folder.isEmpty()) return name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// The extension of a name: the text after its last dot, when the dot is
// neither first nor last ("x.d()" -> "d()", ".profile" -> none).
QString extensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot + 1);
}

QString withoutExtension(const QString& text) {
    const SplitPath s = split(text);
    const QString ext = extensionOf(s.name);
    if (ext.isEmpty()) return text;
    return join(s.folder, s.name.left(s.name.size() - ext.size() - 1));
}

QString candidate(const QString& folder, const QString& bare, const QString& ext, qint64 k) {
    QString name = QStringLiteral("%1 (%2)").arg(bare).arg(k);
    if (!ext.isEmpty()) name += QLatin1Char('.') + ext;
    return join(folder, name);
}

}  // namespace

QString ZTItemManager::convertToNewFilename(const QString& displayPath) {
    const SplitPath s = split(displayPath);
    const QString ext = extensionOf(s.name);
    const QString bare = ext.isEmpty() ? s.name : s.name.left(s.name.size() - ext.size() - 1);
    return checkNameUsable(candidate(s.folder, bare, ext, 1), bare);
}

QString ZTItemManager::checkNameUsable(const QString& first, const QString& realName) {
    if (!itemWithDisplayPath(first)) return first;
    const SplitPath s = split(first);
    const QString ext = extensionOf(s.name);
    // Count on from the candidate's own number when it is one of ours; the
    // number is counted here, never re-read from a candidate, so parentheses
    // in the extension ("x.d()") cannot stall the search.
    qint64 k = 1;
    const QString bare = ext.isEmpty() ? s.name : s.name.left(s.name.size() - ext.size() - 1);
    static const QRegularExpression numbered(QStringLiteral("^(.*) \\((\\d{1,9})\\)$"),
                                             QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = numbered.match(bare);
    if (m.hasMatch() && m.captured(1) == realName) k = m.captured(2).toLongLong() + 1;
    for (int i = 0; i < kMaxNumberedCandidates; ++i, ++k) {
        const QString next = candidate(s.folder, realName, ext, k);
        if (!itemWithDisplayPath(next)) return next;
    }
    std::mt19937 engine{std::random_device{}()};
    QString next;
    for (int i = 0; i < kMaxRandomCandidates; ++i) {
        next = candidate(s.folder, realName, ext, qint64(engine() & 0x7fffffff));
        if (!itemWithDisplayPath(next)) return next;
    }
    log::line(QStringLiteral("item manager: no free name found for %1").arg(first));
    return next;
}

bool ZTItemManager::ifFileOpenedWithPath(const QString& displayPath) {
    return ZTOpenFileProbe::shared().containsDisplayPath(displayPath);
}

QString ZTItemManager::stringByDeleteConflictExtension(const QString& text) {
    return withoutExtension(withoutExtension(text));
}

QString ZTItemManager::stringByDeleteAllExtension(const QString& text) {
    return withoutExtension(withoutExtension(withoutExtension(text)));
}

QString ZTItemManager::pathExtensionWithConflict(const QString& name) {
    const QString e1 = extensionOf(split(name).name);
    const QString n1 = withoutExtension(name);
    const QString e2 = extensionOf(split(n1).name);
    const QString n2 = withoutExtension(n1);
    const QString e3 = extensionOf(split(n2).name);
    return QStringLiteral("%1.%2.%3").arg(e3, e2, e1);
}

}  // namespace zt
