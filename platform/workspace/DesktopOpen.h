#pragma once
// Handing URLs and files to the desktop: opening them with the user's
// preferred program (xdg-open, started by absolute path with the URL as its
// only argument, detached so a program that stays open never blocks us), and
// revealing items in the file manager (org.freedesktop.FileManager1
// ShowItems on the session bus, else the containing folder is opened).

#include "platform/core/Error.h"

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace zt::workspace {

// Opens an absolute URL (any scheme) with the preferred program. EINVAL for
// an invalid or relative URL; ENOENT when no opener is installed.
bool openURL(const QUrl& url, Error* error = nullptr);

// Opens an absolute local path (file or folder) with the preferred program.
bool openPath(const QString& absolutePath, Error* error = nullptr);

// Shows the items (absolute paths) selected in a file-manager window. When no
// file manager answers ShowItems, the folder holding the first item is
// opened instead. connection defaults to the session bus.
bool revealInFileManager(const QStringList& absolutePaths, Error* error = nullptr);
bool revealInFileManager(const QStringList& absolutePaths, QDBusConnection connection, Error* error = nullptr);

// The opener program: xdg-open found on PATH (an absolute path), or the one
// set here; tests point it at a recording script. An empty path restores the
// lookup.
QString openerProgram();
void setOpenerProgram(const QString& absolutePath);

}  // namespace zt::workspace
