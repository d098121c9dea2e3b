/*
 * Treats the bookmarks file as a list of raw lines, each paired with the local path parsed from
 * its URI. Every public call reads the file afresh, since the object holds nothing but the file's
 * path. An edit matches lines by parsed path, changes the list in memory and writes the whole list
 * back from the raw bytes, which is how foreign lines survive unchanged. When the list comes out
 * the same, nothing is written and the call still succeeds.
 */
#include "platform/workspace/SidebarBookmarks.h"

#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace zt::workspace {

namespace {

struct Line {
    QByteArray raw;  // without its line end
    QString path;    // local path of its URI, empty when none
};

QString cleanAbsolute(const QString& path) { return QDir::cleanPath(path); }

// Also refuses an empty path. Lines with a non-file URI carry an empty path, so without this check
// removing "" would match all of them.
bool validPath(const QString& path) { return QDir::isAbsolutePath(path) && !path.contains(QChar(0)); }

Line parseLine(const QByteArray& raw) {
    Line line{raw, {}};
    const int space = raw.indexOf(' ');
    const QUrl url(QString::fromUtf8(space < 0 ? raw : raw.left(space)), QUrl::StrictMode);
    if (url.isValid() && url.isLocalFile()) line.path = cleanAbsolute(url.toLocalFile());
    return line;
}

// Reads the file's lines; a missing file is empty. false on a read error.
bool readLines(const QString& filePath, QList<Line>* lines, Error* error) {
    QFile file(filePath);
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EIO,
                                         QStringLiteral("bookmarks: reading %1: %2").arg(filePath, file.errorString())));
        return false;
    }
    QList<QByteArray> raws = file.readAll().split('\n');
    // "a\nb\n" splits into "a", "b" and "", and an empty file into a single "". Dropping that last
    // piece keeps each rewrite from adding a blank line.
    if (!raws.isEmpty() && raws.back().isEmpty()) raws.removeLast();  // the final line end
    for (const QByteArray& raw : raws) lines->append(parseLine(raw));
    return true;
}

bool writeLines(const QString& filePath, const QList<Line>& lines, Error* error) {
    if (!QDir().mkpath(QFileInfo(filePath).absolutePath())) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EIO,
                                         QStringLiteral("bookmarks: cannot create the folder of %1").arg(filePath)));
        return false;
    }
    QByteArray bytes;
    for (const Line& line : lines) bytes += line.raw + '\n';
    QSaveFile file(filePath);
    // The bytes go to a temporary file that replaces the old one at commit, so a failed open, a
    // short write or a failed commit leaves the old bookmarks in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        // Taken before cancelWriting, which sets an error text of its own.
        const QString why = file.errorString();
        file.cancelWriting();
        log::line(QStringLiteral("bookmarks: writing %1 failed: %2").arg(filePath, why));
        setError(error, Error::withTexts(kPOSIXErrorDomain, EIO,
                                         QStringLiteral("bookmarks: writing %1: %2").arg(filePath, why)));
        return false;
    }
    return true;
}

QByteArray lineFor(const QString& path, const QString& name) {
    QByteArray raw = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toUtf8();
    if (!name.isEmpty()) raw += ' ' + name.toUtf8();
    return raw;
}

}  // namespace

QString SidebarBookmarks::defaultFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/gtk-3.0/bookmarks");
}

SidebarBookmarks::SidebarBookmarks(QString filePath) : filePath_(std::move(filePath)) {}

QList<SidebarBookmarks::Entry> SidebarBookmarks::entries(Error* error) const {
    QList<Line> lines;
    QList<Entry> out;
    if (!readLines(filePath_, &lines, error)) return out;
    for (const Line& line : lines) {
        // Blank lines are no entries, but edits carry them along.
        if (line.raw.trimmed().isEmpty()) continue;
        const int space = line.raw.indexOf(' ');
        out.append({line.path, QString::fromUtf8(space < 0 ? line.raw : line.raw.left(space)),
                    space < 0 ? QString() : QString::fromUtf8(line.raw.mid(space + 1))});
    }
    return out;
}

// Passes on no error, so a file that can't be read counts as not holding the path.
bool SidebarBookmarks::contains(const QString& absolutePath) const {
    const QString path = cleanAbsolute(absolutePath);
    for (const Entry& e : entries())
        if (e.path == path) return true;
    return false;
}

bool SidebarBookmarks::add(const QString& absolutePath, const QString& name, Error* error) {
    if (!validPath(absolutePath) || name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r')) ||
        name.contains(QChar(0))) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL, QStringLiteral("bookmarks: invalid entry")));
        return false;
    }
    const QString path = cleanAbsolute(absolutePath);
    QList<Line> lines;
    // Going on after a read error would write a list without the existing entries over the file.
    if (!readLines(filePath_, &lines, error)) return false;

    const QByteArray wanted = lineFor(path, name);
    QList<Line> out;
    bool placed = false;
    bool changed = false;
    for (Line& line : lines) {
        if (line.path != path) {
            out.append(std::move(line));
            continue;
        }
        if (placed) {  // a duplicate line of the same entry
            changed = true;
            continue;
        }
        placed = true;
        // Compares bytes, so the same path with another escaping or another name is rewritten in
        // the form lineFor gives.
        if (line.raw != wanted) {
            line.raw = wanted;
            changed = true;
        }
        out.append(std::move(line));
    }
    if (!placed) {
        out.append({wanted, path});
        changed = true;
    }
    return !changed || writeLines(filePath_, out, error);
}

bool SidebarBookmarks::remove(const QString& absolutePath, Error* error) {
    if (!validPath(absolutePath)) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL, QStringLiteral("bookmarks: invalid path")));
        return false;
    }
    const QString path = cleanAbsolute(absolutePath);
    QList<Line> lines;
    if (!readLines(filePath_, &lines, error)) return false;
    const qsizetype before = lines.size();
    lines.removeIf([&](const Line& line) { return line.path == path; });
    return lines.size() == before || writeLines(filePath_, lines, error);
}

}  // namespace zt::workspace
