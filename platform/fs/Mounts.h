#pragma once
// The kernel's mount table as the volume needs it: "is it mounted", detaching
// by force, and clearing a dead mount left by a daemon that went away.
// External programs are run by absolute path with an argument list.

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>

namespace zt::fs {

// A field of /proc/mounts or mountinfo with its \ooo escapes (space, tab,
// newline, backslash) undone.
QString unescapeMountField(const QByteArray& field);

// The absolute mount path as /proc/mounts lists it: the parent folder
// resolved, the last component kept (a dead mount point cannot be resolved).
QString mountTablePath(const QString& path);

// True when path is a mount point in /proc/mounts (the folder's existence says
// nothing: a dead mount still exists, an unmounted folder too).
bool isMounted(const QString& path);

// True when path is mounted but its file system no longer answers (ENOTCONN).
bool isDeadMount(const QString& path);

// Detaches the mount at path whatever holds it: as root umount2(MNT_FORCE),
// which aborts the connection (accesses then fail with ENOTCONN); then a
// lazy detach (umount2(MNT_DETACH), or "fusermount3 -u -z" without the right
// to unmount) for the entry that remains while files are open, and the
// connection's abort through /sys/fs/fuse/connections (the mounting user's
// own file; skipped when that file system is not mounted: the daemon then
// ends its side, UserFileSystem::detach). Returns within a fraction of a
// second. Succeeds when nothing is mounted at path afterwards.
bool forceDetach(const QString& path, Error* error = nullptr);

// Removes a dead mount at path with a lazy detach; a live mount is left alone.
// True when no dead mount remains.
bool clearDeadMount(const QString& path, Error* error = nullptr);

}  // namespace zt::fs
