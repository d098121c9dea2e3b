/*
 * Computes the path anew on each call; an empty XDG_RUNTIME_DIR counts as unset.
 */
#include "platform/core/RuntimeFolder.h"

#include <QDir>
#include <unistd.h>

namespace zt {

QString runtimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) return QDir::cleanPath(runtime) + QStringLiteral("/Zentrove");
    return QStringLiteral("/tmp/zentrove-%1").arg(geteuid());
}

}  // namespace zt
