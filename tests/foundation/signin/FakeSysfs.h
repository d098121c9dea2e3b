/*
 * Builds a temporary tree shaped like the kernel's network folder from a list of interfaces and
 * redirects ZTDeviceInfo to it for the lifetime of the object. The redirection is one global
 * setting, so only one instance should be alive at a time: the first to be destroyed resets the
 * root for all.
 */
#pragma once
// A throwaway "<root>/class/net" tree for the hardware-address rule.

#include "foundation/ZTDeviceInfo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

namespace zt::test {

struct FakeInterface {
    const char* name;
    int type;             // 1 Ethernet, 772 loopback
    const char* address;  // contents of "address"; nullptr: no file
    bool physical;        // has a "device" link
};

class FakeSysfs {
public:
    explicit FakeSysfs(const std::vector<FakeInterface>& interfaces) {
        const QString net = dir_.path() + QStringLiteral("/class/net");
        QDir().mkpath(net);
        for (const FakeInterface& i : interfaces) {
            const QString folder = net + QLatin1Char('/') + QString::fromLatin1(i.name);
            QDir().mkpath(folder);
            write(folder + QStringLiteral("/type"), QByteArray::number(i.type) + '\n');
            if (i.address) write(folder + QStringLiteral("/address"), QByteArray(i.address) + '\n');
            // The link leads to the temporary folder itself, which is simply a target that exists.
            if (i.physical) QFile::link(dir_.path(), folder + QStringLiteral("/device"));
        }
        // Set last, so a lookup cannot meet a half-built tree.
        ZTDeviceInfo::setSysfsRoot(dir_.path());
    }
    // The root is reset before dir_ is destroyed and its files are deleted.
    ~FakeSysfs() { ZTDeviceInfo::setSysfsRoot({}); }
    // A copy's destructor would reset the root while the first object is still in use.
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

private:
    static void write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write(bytes);
    }
    QTemporaryDir dir_;
};

}  // namespace zt::test
