#pragma once
// A text's MD5, and predicates on a text taken as a file-system path.
// Symbolic links are followed.

#include <QString>
#include <QtGlobal>

namespace zt {

class PathUtils {
public:
    // MD5 of the text's UTF-8 bytes up to the first zero byte, as 32
    // upper-case hexadecimal characters (session identifier, signatures).
    static QString md5(const QString& text);

    // Something exists at the path.
    static bool exist(const QString& path);
    // Something that is not a folder exists at the path.
    static bool existFile(const QString& path);
    // A folder exists at the path.
    static bool existDirectory(const QString& path);
    // Bytes of the item at the path; 0 for a folder, the largest quint64 when
    // nothing exists there.
    static quint64 size(const QString& path);
    // The item exists and is hidden, which on Linux means its name starts with ".".
    static bool hidden(const QString& path);
    // The path has fewer than 4 components ("/" counting as one): the root, a
    // category folder and an entry folder are the fixed top levels of the volume.
    static bool constant(const QString& path);

    // Components of the path: "/" for a leading slash, then each non-empty
    // name between slashes ("/a//b/" -> "/", "a", "b").
    static int componentCount(const QString& path);
};

}  // namespace zt
