#pragma once
// Which documents of the volume programs hold open: the list of open files
// below the mount point, one full path per line, as the 6 s refresh of the
// content cache leaves it.
//
// The list is read from the /proc/<pid>/fd links of every process the user
// may inspect. Reading a link never reaches the file system behind it, so a
// refresh is safe on the volume's own callback thread; no tool is run that
// would stat files on the volume and call back into it.

#include <QString>
#include <mutex>

namespace zt {

class ZTOpenFileProbe {
public:
    // The process-wide list.
    static ZTOpenFileProbe& shared();

    // Paths below the mount point (not the mount point itself) that some
    // process holds open, sorted, one per line; empty when none.
    static QString openFilesBelow(const QString& mountPoint);

    // This process holds the file open: the drive service keeps a descriptor
    // on a document's backing file from the volume's open to its release.
    // Exact at the moment of the call, unlike the list.
    static bool isOpenHere(const QString& path);

    // Replaces the list with a fresh reading below the mount point.
    void refresh(const QString& mountPoint);
    void setOpenFiles(const QString& text);
    QString openFiles() const;

    // The display path is a piece of the list's text (so /A/b.doc also
    // matches an open /A/b.docx). Both are compared in canonical composition,
    // since programs open the decomposed names the volume lists while display
    // paths are built from stored composed names. An empty list matches nothing.
    bool containsDisplayPath(const QString& displayPath) const;

private:
    mutable std::mutex mutex_;  // leaf: guards openFiles_
    QString openFiles_;
};

}  // namespace zt
