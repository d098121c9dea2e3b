/*
 * Checks the values that identify a device, the hardware address and the machine id, and the
 * random boundary text. Address cases run against a fake sysfs tree, and one more test reads the
 * real machine. The sysfs root and the machine-id path are process-wide settings, so each test
 * that redirects one must reset it before it ends, or later tests would read from a deleted
 * folder.
 */
#include "FakeSysfs.h"
#include "foundation/ZTApiManager.h"
#include "foundation/ZTDeviceInfo.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QSet>
#include <ostream>

namespace zt::test {
namespace {

// A set of interfaces and the address that must be chosen from them. An empty expectation means
// that no interface qualifies.
struct MacCase {
    const char* what;
    std::vector<FakeInterface> interfaces;
    const char* expected;
};
void PrintTo(const MacCase& c, std::ostream* os) { *os << c.what; }

class MacAddressTest : public ::testing::TestWithParam<MacCase> {};

// The table fixes the order of choice: en0 wins even without a device link, then physical
// interfaces come before virtual ones, and names decide between equals. With wlp2s0 listed before
// enp1s0 the result is still 00-00-00-00-00-01, the address of enp1s0. Interfaces of another type
// and zero, missing or malformed addresses are passed over. An eight-byte address is returned
// without dashes.
TEST_P(MacAddressTest, ChoosesTheStableInterface) {
    // The object must live through both calls below, because its destructor points the lookup back
    // to the usual root.
    FakeSysfs sysfs(GetParam().interfaces);
    EXPECT_EQ(ZTDeviceInfo::macAddress().toStdString(), GetParam().expected) << GetParam().what;
    EXPECT_EQ(ZTApiManager::macAddress(), ZTDeviceInfo::macAddress());
}

// Interfaces are listed in an order different from their name order on purpose.
INSTANTIATE_TEST_SUITE_P(
    Table, MacAddressTest,
    ::testing::Values(
        MacCase{"en0 wins even when virtual",
                {{"eth0", 1, "02:fc:00:00:00:01", true}, {"en0", 1, "0a:1b:2c:3d:4e:5f", false}},
                "0A-1B-2C-3D-4E-5F"},
        MacCase{"physical beats virtual of lower name",
                {{"ifb0", 1, "aa:aa:aa:aa:aa:aa", false}, {"eth0", 1, "02:fc:00:00:00:01", true},
                 {"br0", 1, "bb:bb:bb:bb:bb:bb", false}},
                "02-FC-00-00-00-01"},
        MacCase{"first physical by name",
                {{"wlp2s0", 1, "00:00:00:00:00:02", true}, {"enp1s0", 1, "00:00:00:00:00:01", true}},
                "00-00-00-00-00-01"},
        MacCase{"zero address skipped", {{"eth0", 1, "00:00:00:00:00:00", true}, {"eth1", 1, "12:34:56:78:9a:bc", true}},
                "12-34-56-78-9A-BC"},
        MacCase{"loopback and non-Ethernet skipped",
                {{"lo", 772, "00:00:00:00:00:00", false}, {"ib0", 32, "80:00:00:48:fe:80", true}}, ""},
        MacCase{"missing or malformed address skipped",
                {{"eth0", 1, nullptr, true}, {"eth1", 1, "zz:00:00:00:00:01", true}}, ""},
        MacCase{"other lengths stay undivided", {{"eth0", 1, "01:02:03:04:05:06:07:08", true}}, "0102030405060708"},
        MacCase{"no interfaces", {}, ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(MacAddress, NoInterfaceGivesEmptyUdid) {
    FakeSysfs sysfs({{"lo", 772, "00:00:00:00:00:00", false}});
    // A device without a usable address is still described, only with an empty udid.
    EXPECT_EQ(ZTApiManager::deviceDescription().value(QStringLiteral("udid")).toString(), QString());
}

TEST(MacAddress, RealMachineIsStableAndWellFormed) {
    const QString first = ZTDeviceInfo::macAddress();
    EXPECT_EQ(ZTDeviceInfo::macAddress(), first);
    // A machine or container may have no suitable interface, so an empty result is accepted here.
    if (!first.isEmpty()) {
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^([0-9A-F]{2}-){5}[0-9A-F]{2}$")).match(first).hasMatch())
            << first.toStdString();
    }
}

TEST(SystemUUID, ReadsTheMachineId) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("machine-id"));
    ZTDeviceInfo::setMachineIdPath(path);
    // The file does not exist yet, and this must give no value rather than an empty string. It
    // also means the miss may not be remembered, since the same call has to succeed below.
    EXPECT_FALSE(ZTApiManager::systemUUID().has_value());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The line ends in a newline, as in a real machine-id file, and it must be missing from the
    // result.
    f.write("4c4c4544004d3510804bb4c04f4e3732\n");
    f.close();
    EXPECT_EQ(ZTApiManager::systemUUID().value_or(QString()), QStringLiteral("4c4c4544004d3510804bb4c04f4e3732"));
    ZTDeviceInfo::setMachineIdPath({});
}

TEST(RandomBoundary, LengthAndAlphabet) {
    const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    const QString b = ZTApiManager::randomBoundaryWithLength(16);
    EXPECT_EQ(b.size(), 16);
    for (QChar c : b) EXPECT_TRUE(alphabet.contains(c)) << c.toLatin1();
    EXPECT_EQ(ZTApiManager::randomBoundaryWithLength(0), QString());
    // A negative length is treated like zero and must not reach an allocation or a loop count.
    EXPECT_EQ(ZTApiManager::randomBoundaryWithLength(-3), QString());

    // Every character of the alphabet turns up (the chance that one of 62 is
    // missing from 4000 uniform draws is below 1e-25).
    QSet<QChar> seen;
    for (QChar c : ZTApiManager::randomBoundaryWithLength(4000)) seen.insert(c);
    // 26 lower-case letters, 26 upper-case letters and 10 digits make 62.
    EXPECT_EQ(seen.size(), 62);
    // There are 62^16, about 4.8e28, boundaries of this length, so two equal ones in a row would
    // point to a fixed seed and not to chance.
    EXPECT_NE(ZTApiManager::randomBoundaryWithLength(16), ZTApiManager::randomBoundaryWithLength(16));
}

}  // namespace
}  // namespace zt::test
