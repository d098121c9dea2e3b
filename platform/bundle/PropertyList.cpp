/*
 * Converts between libplist node trees and QVariant trees, in memory and on disk. Reading runs
 * from bytes through plist_from_memory into the recursive toVariant, where the first node without
 * a QVariant form fails the whole parse. Writing runs through the recursive fromVariant, which is
 * lenient instead and skips such values, and libplist then prints the tree as XML or binary. The
 * root of a tree sits in a Node that frees it, so the nodes inside are only borrowed. The file
 * functions add the path to error texts, and writeFile swaps a finished file into place by rename.
 */
#include "platform/bundle/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <plist/plist.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zt::plist {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr qint64 kPlistEpochOffset = 978307200;

// Nesting deeper than this is refused rather than recursed into.
constexpr int kMaxDepth = 512;

// Frees a whole tree through its root. A node that has been put into a dict or array belongs to
// that container and must not get a Node of its own, or it would be freed twice.
struct NodeDeleter {
    void operator()(plist_t node) const {
        if (node) plist_free(node);
    }
};
using Node = std::unique_ptr<void, NodeDeleter>;

Error parseError(const QString& what) {
    return Error::withTexts(kPOSIXErrorDomain, EINVAL, QStringLiteral("property list: %1").arg(what));
}

// Takes the errno value as an argument because later calls may overwrite errno. The three-argument
// arg() fills all places in one pass, so a "%1" inside a path stays literal. ENOENT gives, for
// example, "property list: cannot open /a/b: No such file or directory".
Error fileError(int err, const QString& what, const QString& path) {
    return Error::withTexts(kPOSIXErrorDomain, err,
                            QStringLiteral("property list: %1 %2: %3")
                                .arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
}

// libplist 2.2 keeps integers as 64 bits plus a width; only values written as
// unsigned beyond INT64_MAX have the 128-bit width, and the API does not show
// it. Its XML form tells: a signed value prints with a minus sign.
bool isLargeUnsigned(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    // The copy is a root of its own, detached from the container that holds the node, so the XML
    // describes this integer alone.
    Node copy(plist_copy(node));
    plist_to_xml(copy.get(), &xml, &length);
    if (!xml) return false;
    const QByteArray text(xml, int(length));
    plist_to_xml_free(xml);
    // The tag is 9 characters long, so the character at open + 9 is the first of the number:
    // "<integer>-1" gives false, "<integer>18446744073709551615" gives true.
    const int open = text.indexOf("<integer>");
    return open >= 0 && text.mid(open + 9, 1) != "-";
}

// An integer node holding an unsigned value beyond INT64_MAX; only the XML
// reader makes the wide form.
plist_t newLargeUnsigned(quint64 value) {
    const QByteArray xml = "<plist version=\"1.0\"><integer>" + QByteArray::number(value) +
                           "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.constData(), uint32_t(xml.size()), &node);
    // If the XML reader yields no node, an ordinary 64-bit node with the same bits is used.
    return node ? node : plist_new_uint(value);
}

// Converts one node and, for containers, its children at depth + 1. On failure it fills *problem
// and returns nullopt, which each caller passes straight up, so no partly converted container gets
// out. The node stays owned by its tree.
std::optional<QVariant> toVariant(plist_t node, int depth, QString* problem) {
    if (!node) {
        *problem = QStringLiteral("missing value");
        return std::nullopt;
    }
    if (depth > kMaxDepth) {
        *problem = QStringLiteral("nesting too deep");
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // The getter returns raw bits, so -1 arrives as 18446744073709551615 and looks the same as
        // that unsigned value. The costly XML check runs only for values above INT64_MAX; smaller
        // ones fit qint64 either way.
        if (v > uint64_t(INT64_MAX) && isLargeUnsigned(node)) return QVariant(quint64(v));
        return QVariant(qint64(v));
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        // A UID becomes a plain integer, so writing the result back gives an integer node and not
        // a UID.
        return QVariant(qint64(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char* s = nullptr;
        // Strings and keys have separate getters, but both hand over an allocated UTF-8 string
        // that is freed below once QString has copied it.
        if (plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &s);
        else
            plist_get_key_val(node, &s);
        QString text = s ? QString::fromUtf8(s) : QString();
        free(s);
        return QVariant(text);
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        // A null buffer becomes an empty array with length 0, whatever length holds.
        QByteArray data(bytes ? bytes : "", bytes ? qsizetype(length) : 0);
        free(bytes);
        return QVariant(data);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Moves the epoch from 2001 to 1970 and widens to 64 bits before multiplying. With sec = 0
        // and usec = 500000 the result is 978307200500 ms, half a second into 2001. Anything finer
        // than a millisecond is dropped.
        const qint64 ms = (qint64(sec) + kPlistEpochOffset) * 1000 + usec / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(qsizetype(n));
        for (uint32_t i = 0; i < n; ++i) {
            auto item = toVariant(plist_array_get_item(node, i), depth + 1, problem);
            if (!item) return std::nullopt;
            list.append(*item);
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it) return QVariant(map);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null key marks the end of the dict. Otherwise the key is ours to free, while value
            // still belongs to the dict.
            if (!key) break;
            const QString k = QString::fromUtf8(key);
            free(key);
            auto item = toVariant(value, depth + 1, problem);
            if (!item) {
                // The iterator is a separate allocation that the tree does not own, so this early
                // exit has to free it as well as the normal one.
                free(it);
                return std::nullopt;
            }
            map.insert(k, *item);
        }
        free(it);
        return QVariant(map);
    }
    default:
        *problem = QStringLiteral("unsupported value type");
        return std::nullopt;
    }
}

// Values without a property-list form (null, unknown types) give nullptr and
// are left out of their container.
plist_t fromVariant(const QVariant& value, int depth) {
    if (!value.isValid()) return nullptr;
    // A null QString or QByteArray is let through and written as an empty string or empty data; a
    // null value of another type is left out.
    if (value.isNull() && value.typeId() != QMetaType::QString &&
        value.typeId() != QMetaType::QByteArray)
        return nullptr;
    // Here too deep a branch is dropped without an error, whereas toVariant rejects the whole
    // input at the same limit.
    if (depth > kMaxDepth) return nullptr;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        // The cast keeps the two's complement bits, so -1 is stored as 64 one-bits and toVariant
        // casts it back to -1.
        return plist_new_uint(uint64_t(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: {
        const quint64 v = value.toULongLong();
        // A plain node would read back as negative from 2^63 upwards: 9223372036854775808 would
        // return as -9223372036854775808. Such values need the wide form.
        return v > quint64(INT64_MAX) ? newLargeUnsigned(v) : plist_new_uint(v);
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QString:
        return plist_new_string(value.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        const QByteArray data = value.toByteArray();
        return plist_new_data(data.constData(), uint64_t(data.size()));
    }
    case QMetaType::QDateTime:
    case QMetaType::QDate: {
        const qint64 ms = value.toDateTime().toMSecsSinceEpoch();
        qint64 sec = ms / 1000 - kPlistEpochOffset;
        qint64 usec = (ms % 1000) * 1000;
        // Division and remainder round toward zero, so times before 1970 leave a negative
        // fraction. For ms = -1500 the parts are -1 s and -500000 us; borrowing a second gives -2
        // s and +500000 us, before the epoch offset.
        if (usec < 0) {
            usec += 1000000;
            sec -= 1;
        }
        // libplist 2.2 takes 32-bit seconds: dates outside 1933..2069 are clamped.
        if (sec > INT32_MAX) sec = INT32_MAX, usec = 0;
        // Clamping comes before the narrowing cast below, which would otherwise wrap to an
        // unrelated date. The fraction is cleared so the result is exactly the limit.
        if (sec < INT32_MIN) sec = INT32_MIN, usec = 0;
        return plist_new_date(int32_t(sec), int32_t(usec));
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            // Setting the item hands its ownership to the dict. A null item is skipped together
            // with its key, as the node type has no null.
            if (plist_t item = fromVariant(it.value(), depth + 1))
                plist_dict_set_item(dict, it.key().toUtf8().constData(), item);
        }
        return dict;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        plist_t array = plist_new_array();
        // toList() also turns a QStringList into variants. Skipped items close the gap, so later
        // elements move to lower indexes.
        for (const QVariant& v : value.toList()) {
            if (plist_t item = fromVariant(v, depth + 1)) plist_array_append_item(array, item);
        }
        return array;
    }
    default:
        // Other types that convert to text, such as QUrl, are stored as strings and therefore read
        // back as QString.
        if (value.canConvert<QString>()) return plist_new_string(value.toString().toUtf8().constData());
        return nullptr;
    }
}

// Writes the whole buffer, since write() may accept only part of it: p and left advance by what
// was taken. A signal before any byte was written (EINTR) just retries. On false, errno still
// holds the cause for the caller.
bool writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// The process umask, read without changing it (umask(2) would race other threads).
mode_t currentUmask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                // The kernel prints the mask in octal, hence base 8: "0022" gives 022, and a new
                // file gets 0666 & ~022 = 0644.
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok) return mode_t(mask);
            }
        }
    }
    // Used when the status file cannot be opened or has no readable Umask line.
    return 022;
}

}  // namespace

std::optional<QVariant> parse(const QByteArray& bytes, Error* error) {
    if (bytes.isEmpty()) {
        setError(error, parseError(QStringLiteral("empty input")));
        return std::nullopt;
    }
    // libplist takes a 32-bit length; without this check the cast below would cut a larger size
    // and parse only part of the input.
    if (quint64(bytes.size()) > UINT32_MAX) {
        setError(error, parseError(QStringLiteral("input too large")));
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    // Owns the tree on every return path. toVariant copies what it needs, so the result outlives
    // the nodes.
    Node holder(root);
    if (!root) {
        setError(error, parseError(QStringLiteral("malformed input")));
        return std::nullopt;
    }
    QString problem;
    auto value = toVariant(root, 0, &problem);
    if (!value) setError(error, parseError(problem));
    return value;
}

std::optional<QVariant> readFile(const QString& path, Error* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // QFile gives no errno here, so the code is chosen by whether the path exists.
        const int err = QFileInfo::exists(path) ? EACCES : ENOENT;
        setError(error, fileError(err, QStringLiteral("cannot open"), path));
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    Error inner;
    auto value = parse(bytes, &inner);
    if (!value && error) {
        *error = inner;
        // Replaces the description with one that also names the path; domain and code stay those
        // of parse().
        error->userInfo().insert(kLocalizedDescriptionKey,
                                 QStringLiteral("%1 (%2)").arg(inner.localizedDescription(), path));
    }
    return value;
}

// Returns an empty array when the value has no property-list form or libplist produces no output.
// writeFile relies on this to detect failure before it touches the disk.
QByteArray serialize(const QVariant& value, Format format) {
    Node root(fromVariant(value, 0));
    if (!root) return {};
    char* out = nullptr;
    uint32_t length = 0;
    if (format == Format::Binary) {
        plist_to_bin(root.get(), &out, &length);
        QByteArray bytes(out ? out : "", out ? qsizetype(length) : 0);
        if (out) plist_to_bin_free(out);
        return bytes;
    }
    plist_to_xml(root.get(), &out, &length);
    QByteArray bytes(out ? out : "", out ? qsizetype(length) : 0);
    if (out) plist_to_xml_free(out);
    return bytes;
}

bool writeFile(const QString& path, const QVariant& value, Format format, Error* error) {
    const QByteArray bytes = serialize(value, format);
    if (bytes.isEmpty()) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL,
                                         QStringLiteral("property list: value has no property-list form")));
        return false;
    }
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // The temporary file has to be in the target's folder, because rename() cannot cross file
    // systems. The leading dot hides it, and mkostemp replaces the six X characters in place.
    QByteArray temp = folder + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";

    // A replaced file keeps its mode; a new one gets the usual 0666 & ~umask.
    struct stat st {};
    const mode_t mode = ::stat(target.constData(), &st) == 0 ? (st.st_mode & 07777)
                                                             : (0666 & ~currentUmask());

    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        setError(error, fileError(errno, QStringLiteral("cannot create temporary file for"), path));
        return false;
    }
    int err = 0;
    // mkostemp creates the file with mode 0600, hence the fchmod. The chain stops at the first
    // failure, so errno belongs to that step. The fsync comes before the rename, so that after a
    // crash the target name does not point to unwritten data.
    if (!writeAll(fd, bytes) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) err = errno;
    // The descriptor is closed even after an error, but a close error is kept only if nothing
    // failed earlier.
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temp.constData(), target.constData()) != 0) err = errno;
    if (err) {
        ::unlink(temp.constData());
        setError(error, fileError(err, QStringLiteral("cannot write"), path));
        return false;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so a folder that cannot be opened or synced does not
    // turn the result into a failure.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace zt::plist
