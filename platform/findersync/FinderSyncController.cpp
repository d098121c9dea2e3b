/*
 * Compares cleaned paths as text, without reading the disk, so symbolic links are not resolved.
 */
#include "platform/findersync/FinderSyncController.h"

#include <QDir>

namespace zt::findersync {

bool isInsideFolder(const QString& absolutePath, const QString& folder) {
    const QString path = QDir::cleanPath(absolutePath);
    const QString base = QDir::cleanPath(folder);
    if (path == base) return true;
    // Appending a slash to the root would give "//", which no cleaned path starts with.
    if (base == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
    // The slash keeps "/a/bc" out of "/a/b".
    return path.startsWith(base + QLatin1Char('/'));
}

}  // namespace zt::findersync
