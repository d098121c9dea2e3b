/*
 * Reads the machine's hardware address and id from small text files, afresh on each call, with
 * nothing cached. macAddress tries one fixed interface name first and then walks the others in
 * sorted order; both ways go through addressOfInterface, where an empty string means "not usable,
 * go on". The two override paths are shared state behind one mutex, which is held only while a
 * path is copied or set, not while files are read.
 */
#include "foundation/ZTDeviceInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <mutex>

namespace {

constexpr int kArphrdEther = 1;  // /sys/class/net/<if>/type of Ethernet-like links

// Function-local statics are built at first use, so the hooks also work while other files' globals
// are still being initialised.
std::mutex& pathsMutex() {
    static std::mutex m;
    return m;
}
QString& sysfsRootOverride() {
    static QString s;
    return s;
}
QString& machineIdOverride() {
    static QString s;
    return s;
}

QString sysfsRoot() {
    std::lock_guard lock(pathsMutex());
    return sysfsRootOverride().isEmpty() ? QStringLiteral("/sys") : sysfsRootOverride();
}

// A missing file and an empty one both give an empty array. Trimming matters for addresses: with
// its newline the last part "01\n" would be three characters long and be rejected by
// parseLinkAddress.
QByteArray readSmallFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.read(4096).trimmed();
}

// "02:fc:00:00:00:01" -> its bytes; empty on any malformed part.
QByteArray parseLinkAddress(const QByteArray& text) {
    QByteArray bytes;
    if (text.isEmpty()) return bytes;
    for (const QByteArray& part : text.split(':')) {
        bool ok = false;
        const uint value = part.toUInt(&ok, 16);
        // The size check refuses parts such as "001", which would still parse as 1. An empty part,
        // as in "02::01", already fails the conversion.
        if (!ok || part.size() > 2 || value > 0xff) return {};
        bytes.append(char(value));
    }
    return bytes;
}

}  // namespace

QString ZTDeviceInfo::addressOfInterface(const QString& folder) {
    bool ok = false;
    const int type = readSmallFile(folder + QStringLiteral("/type")).toInt(&ok);
    if (!ok || type != kArphrdEther) return {};
    const QByteArray bytes = parseLinkAddress(readSmallFile(folder + QStringLiteral("/address")));
    // all_of is true for an empty range, so a missing or malformed address leaves here together
    // with an all-zero one.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; })) return {};
    QString hex;
    // Without the uchar step a byte such as 0xfc would be sign-extended where char is signed and
    // print as "fffffffc".
    for (char c : bytes) hex += QStringLiteral("%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0')).toUpper();
    if (hex.size() != 12) return hex;
    QStringList pairs;
    for (int i = 0; i < 12; i += 2) pairs << hex.mid(i, 2);
    return pairs.join(QLatin1Char('-'));
}

QString ZTDeviceInfo::macAddress() {
    const QString netRoot = sysfsRoot() + QStringLiteral("/class/net");
    const QString en0 = addressOfInterface(netRoot + QStringLiteral("/en0"));
    if (!en0.isEmpty()) return en0;

    QStringList names = QDir(netRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    // This is plain character order, so "eth10" comes before "eth2".
    std::sort(names.begin(), names.end());
    for (const QString& name : names) {
        const QString folder = netRoot + QLatin1Char('/') + name;
        const QFileInfo device(folder + QStringLiteral("/device"));
        // exists() follows the link, so isSymLink() also accepts a "device" link whose target
        // cannot be reached.
        if (!device.exists() && !device.isSymLink()) continue;
        const QString address = addressOfInterface(folder);
        if (!address.isEmpty()) return address;
    }
    return {};
}

std::optional<QString> ZTDeviceInfo::systemUUID() {
    QString path;
    {
        std::lock_guard lock(pathsMutex());
        path = machineIdOverride().isEmpty() ? QStringLiteral("/etc/machine-id") : machineIdOverride();
    }
    const QString id = QString::fromLatin1(readSmallFile(path));
    if (id.isEmpty()) return std::nullopt;
    return id;
}

void ZTDeviceInfo::setSysfsRoot(const QString& root) {
    std::lock_guard lock(pathsMutex());
    sysfsRootOverride() = root;
}

void ZTDeviceInfo::setMachineIdPath(const QString& path) {
    std::lock_guard lock(pathsMutex());
    machineIdOverride() = path;
}
