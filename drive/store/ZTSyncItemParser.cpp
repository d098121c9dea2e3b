/*
 * Turns listing answers into descriptors in two stages: topLevelObject decides whether the bytes
 * are a JSON object at all, then appendDescriptors judges the array's elements one by one. Trouble
 * in the first stage or a missing array rejects the whole answer, while a bad element costs only
 * itself and a log line. The single-item parsers share the first stage but read no array and check
 * no name. Nothing is kept between calls.
 */
#include "drive/store/ZTSyncItemParser.h"

#include "platform/log/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>

namespace zt {
namespace {

// Names in log lines: control characters shown as "?" so a line stays one line.
QString printable(const QString& name) {
    // The cut to 300 UTF-16 units bounds the log line, however long a name the server sends.
    QString out = name.left(300);
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    }
    return out;
}

// The text in what only names the answer in the log lines; it has no effect on the result.
std::optional<QJsonObject> topLevelObject(const QByteArray& data, const char* what) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError) {
        zt::log::line(QStringLiteral("listing parser: %1 answer is not JSON (%2 at offset %3)")
                          .arg(QLatin1String(what), err.errorString())
                          .arg(err.offset));
        return std::nullopt;
    }
    // Valid JSON may still have an array at the top: "[]" parses without error and is turned away
    // here.
    if (!doc.isObject()) {
        zt::log::line(QStringLiteral("listing parser: %1 answer is not a JSON object").arg(QLatin1String(what)));
        return std::nullopt;
    }
    return doc.object();
}

// Entry allows "/" between components, Child demands a single component.
enum class NameRule { Entry, Child };

// Appends the array's elements as descriptors of the type; bad ones are skipped.
void appendDescriptors(const QJsonArray& array, qint64 type, NameRule rule, const char* key,
                       QList<ItemDescriptor>* out) {
    int index = 0;
    for (const QJsonValue& v : array) {
        // The position is taken before any check, so skipped elements still count and the logged
        // index matches the server's array: after a bad element 0, the next one is logged as 1.
        const int at = index++;
        if (!v.isObject()) {
            zt::log::line(QStringLiteral("listing parser: skipped %1[%2]: not an object")
                              .arg(QLatin1String(key))
                              .arg(at));
            continue;
        }
        // The name is read back from the finished descriptor, so the check covers the very value
        // that callers will get.
        ItemDescriptor d = ItemDescriptor::descriptorWithItemDic(v.toObject().toVariantMap(), type);
        const QString name = d.name();
        const bool ok = rule == NameRule::Entry ? ZTSyncItemParser::isValidEntryName(name)
                                                : ZTSyncItemParser::isValidItemName(name);
        if (!ok) {
            // A null name is marked as absent to tell it from an empty one. The last two texts go
            // into one arg() call, which fills both places in a single pass, so a "%4" inside a
            // server name is not expanded.
            zt::log::line(QStringLiteral("listing parser: skipped %1[%2]: unusable name \"%3\"%4")
                              .arg(QLatin1String(key))
                              .arg(at)
                              .arg(printable(name), name.isNull() ? QStringLiteral(" (absent)") : QString()));
            continue;
        }
        out->append(std::move(d));
    }
}

}  // namespace

bool ZTSyncItemParser::isValidItemName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    return !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool ZTSyncItemParser::isValidEntryName(const QString& name) {
    if (name.isEmpty()) return false;
    // split() keeps empty parts, so "/a", "a/" and "a//b" each yield an empty component and are
    // refused, while "a/b" passes.
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (!isValidItemName(part)) return false;
    }
    return true;
}

std::optional<QList<ItemDescriptor>> ZTSyncItemParser::parserEntrysWithData(const QByteArray& data) {
    const auto top = topLevelObject(data, "entry");
    if (!top) return std::nullopt;
    const QJsonValue docinfos = top->value(QStringLiteral("docinfos"));
    // A missing key reads as an undefined value, which is no array either, so both cases end here.
    if (!docinfos.isArray()) {
        zt::log::line(QStringLiteral("listing parser: entry answer has no \"docinfos\" array"));
        return std::nullopt;
    }
    QList<ItemDescriptor> out;
    appendDescriptors(docinfos.toArray(), DescriptorTypeEntry, NameRule::Entry, "docinfos", &out);
    return out;
}

std::optional<QList<ItemDescriptor>> ZTSyncItemParser::parserDirectoryContentsWithData(const QByteArray& data) {
    const auto top = topLevelObject(data, "folder");
    if (!top) return std::nullopt;
    const QJsonValue dirs = top->value(QStringLiteral("dirs"));
    const QJsonValue files = top->value(QStringLiteral("files"));
    // A key that is there must hold an array, and one of them must be there:
    // anything else is not a listing, and merging it would sweep the folder.
    const bool dirsOk = dirs.isArray() || dirs.isUndefined();
    const bool filesOk = files.isArray() || files.isUndefined();
    // For example, {"dirs":[]} passes and gives an empty list, {} is refused because neither array
    // is there, and {"dirs":[],"files":null} is refused because null is neither an array nor
    // undefined.
    if (!dirsOk || !filesOk || (!dirs.isArray() && !files.isArray())) {
        zt::log::line(QStringLiteral("listing parser: folder answer has no \"dirs\"/\"files\" arrays"));
        return std::nullopt;
    }
    QList<ItemDescriptor> out;
    if (dirs.isArray()) appendDescriptors(dirs.toArray(), DescriptorTypeDirectory, NameRule::Child, "dirs", &out);
    if (files.isArray()) appendDescriptors(files.toArray(), DescriptorTypeFile, NameRule::Child, "files", &out);
    return out;
}

ItemDescriptor ZTSyncItemParser::parserDirectoryWithData(const QByteArray& data) {
    const auto top = topLevelObject(data, "folder");
    return ItemDescriptor::descriptorWithItemDic(top ? top->toVariantMap() : QVariantMap{}, DescriptorTypeDirectory);
}

ItemDescriptor ZTSyncItemParser::parserFileWithData(const QByteArray& data) {
    const auto top = topLevelObject(data, "file");
    return ItemDescriptor::descriptorWithItemDic(top ? top->toVariantMap() : QVariantMap{}, DescriptorTypeFile);
}

}  // namespace zt
