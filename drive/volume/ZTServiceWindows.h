#pragma once
// The drive-service windows the extension commands open: the direct-upload
// window with a list of local paths, and the file-details window of a name
// path on the server. The window code installs its implementation; until
// then the default one only logs. Calls come from any thread; an
// implementation queues its window work on the main queue.

#include <QString>
#include <QStringList>
#include <memory>

class ZTServiceWindows {
public:
    virtual ~ZTServiceWindows() = default;
    // Closes an open direct-upload window, opens a new one in front and sets
    // its file list to paths (absolute local paths).
    virtual void showDirctUploadPanel(const QStringList& paths) = 0;
    // Asks the server for the item at namePath ("/" + entry document's name
    // + the path below it) and opens its details, or shows the server's error.
    virtual void showFileDetailsPanel(const QString& namePath) = 0;

    // The installed windows; never null.
    static std::shared_ptr<ZTServiceWindows> current();
    // Installs windows (null = back to the logging default); returns the previous ones.
    static std::shared_ptr<ZTServiceWindows> setCurrent(std::shared_ptr<ZTServiceWindows> windows);
};
