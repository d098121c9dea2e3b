#pragma once
// The machine's identity as the sign-in bodies describe it: a stable hardware
// address and the platform UUID.
//
// Hardware address: the interface "en0" when it exists (Ethernet type with a
// non-zero address); otherwise the first interface, in name order, that is
// Ethernet (type 1), backed by a physical device (a "device" link) and has a
// non-zero address. Virtual interfaces (bridges, veth, ifb) have no "device"
// link, so the choice stays the same across runs and reboots.
// Platform UUID: the contents of /etc/machine-id.

#include <QString>
#include <optional>

class ZTDeviceInfo {
public:
    // Each byte as two upper-case hex digits; six bytes become the form
    // "XX-XX-XX-XX-XX-XX", any other length stays undivided; "" when no
    // interface qualifies.
    static QString macAddress();
    // The trimmed machine id; none when the file is missing or empty.
    static std::optional<QString> systemUUID();

    // Test hooks: the folder holding "class/net" (default "/sys") and the
    // machine-id file (default "/etc/machine-id"); empty restores the default.
    static void setSysfsRoot(const QString& root);
    static void setMachineIdPath(const QString& path);

    // The address of one interface folder ("<root>/class/net/<name>") in the
    // form above; "" when it is not Ethernet or its address is missing or zero.
    static QString addressOfInterface(const QString& interfaceFolder);
};
