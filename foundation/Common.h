#pragma once
// Helpers for server texts, multipart answers and paths.

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace zt {

class Common {
public:
    // The first capture group of the first match of pattern in text ("."
    // also matches line breaks). None when the pattern does not compile or
    // nothing matches; groups that take no part in a match are skipped.
    static std::optional<QString> catchValue(const QString& text, const QString& pattern);

    // The content of the first part of a multipart answer whose boundary
    // (with its leading "--") occurs at least three times: the bytes after
    // the third-to-last boundary and before the second-to-last, less two
    // bytes at each end. For the usual layout that is CR LF followed by the
    // part's content. Empty when the boundary occurs fewer than three times.
    // metaData is never written.
    static QByteArray getDataWithBoundary(const QString& boundary, const QByteArray& data,
                                          QVariantMap* metaData = nullptr);

    // Whether the two paths are equal once every occurrence of each path's
    // own last component has been removed from it.
    static bool isParentPathSame(const QString& path, const QString& otherPath);

    // "<folder of the resource zentrove.sqlite>/DocRoot/", or none when the
    // resource is missing.
    static std::optional<QString> getRootPath();

    // The path has fewer than 3 components ("/" counting as one); false for
    // an empty path.
    static bool isUndeleteNode(const QString& path);
};

}  // namespace zt
