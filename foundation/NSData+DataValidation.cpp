/*
 * Hands the bytes unchanged to the shared digest helper md5Hex.
 */
#include "foundation/NSData+DataValidation.h"

#include "platform/security/Digest.h"

namespace zt {

QString DataValidation::md5(const QByteArray& data) {
    return security::md5Hex(data);
}

}  // namespace zt
