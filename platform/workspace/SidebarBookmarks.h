#pragma once
// The file manager's sidebar favourites, kept as GTK bookmarks: one line per
// entry in "$XDG_CONFIG_HOME/gtk-3.0/bookmarks" (default ~/.config), "URI" or
// "URI display name". Edits touch only the lines of the entry concerned;
// every other line stays byte for byte, and the file is replaced atomically.
// Entries are matched by the local path their URI names, so differently
// escaped spellings of one path are the same entry.

#include "platform/core/Error.h"

#include <QList>
#include <QString>

namespace zt::workspace {

class SidebarBookmarks {
public:
    struct Entry {
        QString path;  // local path; empty for a non-file URI
        QString uri;   // as written in the file
        QString name;  // display name; empty when the line has none
    };

    // The bookmarks file of the current user.
    static QString defaultFilePath();

    explicit SidebarBookmarks(QString filePath = defaultFilePath());

    // The entries in file order; a missing file has none.
    QList<Entry> entries(Error* error = nullptr) const;
    bool contains(const QString& absolutePath) const;

    // Appends the path as the last entry with this display name; when the
    // path is already listed, its first line gets the name in place and
    // further lines for it are dropped (no duplicates). Creates the file and
    // its folder when missing. EINVAL for a relative path or a name holding a
    // line break.
    bool add(const QString& absolutePath, const QString& name, Error* error = nullptr);

    // Removes every line of the path; a path not listed is no error.
    bool remove(const QString& absolutePath, Error* error = nullptr);

    const QString& filePath() const { return filePath_; }

private:
    QString filePath_;
};

}  // namespace zt::workspace
