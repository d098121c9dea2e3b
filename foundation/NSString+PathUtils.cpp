/*
 * Answers questions about a path by one stat() call or by its text alone, and hashes texts; the
 * existence tests and size() share statPath().
 */
#include "foundation/NSString+PathUtils.h"

#include "platform/security/Digest.h"

#include <QFile>
#include <QFileInfo>
#include <limits>
#include <sys/stat.h>

namespace zt {

namespace {

// Any stat() failure counts as absent, including a dangling link or a parent folder that may not
// be searched.
bool statPath(const QString& path, struct stat* st) {
    if (path.isEmpty()) return false;
    return ::stat(QFile::encodeName(path).constData(), st) == 0;
}

}  // namespace

QString PathUtils::md5(const QString& text) {
    QByteArray bytes = text.toUtf8();
    const qsizetype zero = bytes.indexOf('\0');
    // "ab", a zero byte and "cd" hash the same as "ab".
    if (zero >= 0) bytes.truncate(zero);
    return security::md5Hex(bytes);
}

bool PathUtils::exist(const QString& path) {
    struct stat st {};
    return statPath(path, &st);
}

bool PathUtils::existFile(const QString& path) {
    struct stat st {};
    return statPath(path, &st) && !S_ISDIR(st.st_mode);
}

bool PathUtils::existDirectory(const QString& path) {
    struct stat st {};
    return statPath(path, &st) && S_ISDIR(st.st_mode);
}

quint64 PathUtils::size(const QString& path) {
    struct stat st {};
    // The largest value marks absence, as 0 is a valid file size; check for it before adding sizes
    // up.
    if (!statPath(path, &st)) return std::numeric_limits<quint64>::max();
    if (S_ISDIR(st.st_mode)) return 0;
    return quint64(st.st_size);
}

bool PathUtils::hidden(const QString& path) {
    if (!exist(path)) return false;
    return QFileInfo(path).fileName().startsWith(QLatin1Char('.'));
}

bool PathUtils::constant(const QString& path) {
    // "/a/b" counts 3 and is constant; "/a/b/c" counts 4 and is not.
    return componentCount(path) < 4;
}

int PathUtils::componentCount(const QString& path) {
    const int root = path.startsWith(QLatin1Char('/')) ? 1 : 0;
    return root + int(path.split(QLatin1Char('/'), Qt::SkipEmptyParts).size());
}

}  // namespace zt
