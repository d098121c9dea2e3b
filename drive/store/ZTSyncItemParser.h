#pragma once
// Turns the document server's listing answers into item descriptors.
//
// The list parsers answer nothing (std::nullopt) for an answer that is not a
// listing at all: bytes that are not JSON, a top-level value that is not an
// object, or an object without the expected array(s). Callers then skip the
// merge and its sweep, so an error page never empties a folder. A listing
// that is valid but empty answers an empty list.
//
// Server names become item names and then directory entries, so an entry
// whose name is absent, empty, ".", "..", or holds a NUL is skipped with a log
// line; in folder listings a name holding "/" is skipped too. Entry names keep
// "/" (it separates their virtual folders), but each of their components must
// be a name by the same rules.

#include "drive/store/NSMutableDictionary+Descriptor.h"

#include <QByteArray>
#include <QList>
#include <optional>

namespace zt {

class ZTSyncItemParser {
public:
    ZTSyncItemParser() = delete;

    // The entry documents under "docinfos", as descriptors of type 1.
    static std::optional<QList<ItemDescriptor>> parserEntrysWithData(const QByteArray& data);
    // The folders under "dirs" (type 2), then the files under "files" (type
    // 3), each in the server's order.
    static std::optional<QList<ItemDescriptor>> parserDirectoryContentsWithData(const QByteArray& data);
    // One descriptor of type 2 or 3 from the whole answer object; one holding
    // only "type" when the answer is not a JSON object.
    static ItemDescriptor parserDirectoryWithData(const QByteArray& data);
    static ItemDescriptor parserFileWithData(const QByteArray& data);

    static ItemDescriptor descriptorWithItemDic(const QVariantMap& dic, qint64 type) {
        return ItemDescriptor::descriptorWithItemDic(dic, type);
    }

    // A server name that may become one directory entry: not empty, not "."
    // or "..", no NUL and no "/".
    static bool isValidItemName(const QString& name);
    // An entry name: one or more valid names joined by "/".
    static bool isValidEntryName(const QString& name);
};

}  // namespace zt
