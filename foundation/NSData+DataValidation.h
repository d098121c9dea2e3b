#pragma once
// Digest of an in-memory data block, as the server expects it.

#include <QByteArray>
#include <QString>

namespace zt {

class DataValidation {
public:
    // MD5 of the bytes as 32 upper-case hexadecimal characters. The transfer
    // engine sends it for the first part of a file.
    static QString md5(const QByteArray& data);
};

}  // namespace zt
