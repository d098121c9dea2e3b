#pragma once
// Creation of empty files and folders together with their missing parents,
// either keeping or replacing what is already there. Every failed creation or
// removal is logged with its path.

#include <QString>

namespace zt {

class FileManagerCreate {
public:
    // True at once when a file (not a folder) is there; otherwise makes the
    // parent folders and an empty file. A folder at the path makes it fail.
    static bool createFileIfNotExist(const QString& path);
    // True at once when a folder is there; otherwise makes it with its
    // missing parents. A file at the path makes it fail.
    static bool createDirectoryIfNotExist(const QString& path);
    // Removes a file that is there, then makes an empty file (with the parent
    // folders). A folder at the path is left alone and the creation fails.
    static bool createFileAlwaysReplace(const QString& path);
    // Removes a folder that is there with all its contents, then makes an
    // empty folder (with its parents). A file at the path is left alone and
    // the creation fails. A symbolic link to a folder is removed, never the
    // folder it points to.
    static bool createDirectoryAlwaysReplace(const QString& path);
};

}  // namespace zt
