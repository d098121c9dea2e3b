#pragma once
// Transport errors of the URL-loading layer: one domain, codes in the style of
// the system's URL-loading errors (negative, -1009 = no network connection),
// the libcurl result code kept in the user info. Texts never hold the URL.

#include "platform/core/Error.h"

#include <QString>

namespace zt::net {

inline const QString kNetErrorDomain = QStringLiteral("ZTURLErrorDomain");

// User-info key: the libcurl result code (int) behind the error.
inline const QString kCurlCodeKey = QStringLiteral("curlCode");

enum NetErrorCode : qint64 {
    kErrorUnknown = -1,
    kErrorCancelled = -999,
    kErrorBadURL = -1000,
    kErrorTimedOut = -1001,
    kErrorUnsupportedURL = -1002,
    kErrorCannotFindHost = -1003,
    kErrorCannotConnectToHost = -1004,
    kErrorNetworkConnectionLost = -1005,
    kErrorTooManyRedirects = -1007,
    kErrorNotConnectedToInternet = -1009,  // the machine has no network connection
    kErrorBadServerResponse = -1011,
    kErrorSecureConnectionFailed = -1200,  // TLS could not be set up
    kErrorServerCertificateUntrusted = -1202,  // the peer's certificate did not verify
    kErrorCannotWriteToFile = -3003,
};

// The error for a libcurl result; networkAvailable decides whether a failed
// resolve or connect counts as "no network connection".
Error errorFromCurlCode(int curlCode, bool networkAvailable = true);

// True for errors of this domain.
bool isNetError(const Error& e);
// The libcurl code behind a transport error, 0 when there is none.
int curlCodeOf(const Error& e);
// The peer's certificate or host name did not verify (curl 60).
bool isCertificateError(const Error& e);

}  // namespace zt::net
