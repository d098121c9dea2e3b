/*
 * Turns a libcurl result into an Error of the transport domain and reads the libcurl code back out
 * of such an error. The mapping picks a code and a text, and the raw libcurl code is stored in the
 * user info beside them. Checks that need the finer cause go through that stored code, since
 * several libcurl codes share one NetErrorCode.
 */
#include "platform/net/NetError.h"

#include <curl/curl.h>

namespace zt::net {
namespace {

struct Mapped {
    NetErrorCode code;
    const char* text;
};

// Cases return directly; only a break reaches the offline error at the end. A refused connect thus
// gives kErrorCannotConnectToHost (-1004) with a network and kErrorNotConnectedToInternet (-1009)
// without one.
Mapped mapCurl(int c, bool networkAvailable) {
    switch (c) {
    case CURLE_ABORTED_BY_CALLBACK: return {kErrorCancelled, "The request was cancelled."};
    case CURLE_URL_MALFORMAT: return {kErrorBadURL, "The URL is malformed."};
    case CURLE_UNSUPPORTED_PROTOCOL: return {kErrorUnsupportedURL, "The URL's scheme is not supported."};
    case CURLE_COULDNT_RESOLVE_HOST:
        if (!networkAvailable) break;
        return {kErrorCannotFindHost, "A server with the specified host name could not be found."};
    case CURLE_COULDNT_CONNECT:
        if (!networkAvailable) break;
        return {kErrorCannotConnectToHost, "Could not connect to the server."};
    case CURLE_OPERATION_TIMEDOUT: return {kErrorTimedOut, "The request timed out."};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return {kErrorNetworkConnectionLost, "The network connection was lost."};
    case CURLE_TOO_MANY_REDIRECTS: return {kErrorTooManyRedirects, "There were too many redirects."};
    case CURLE_PEER_FAILED_VERIFICATION:
        return {kErrorServerCertificateUntrusted, "The certificate for this server is invalid."};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return {kErrorSecureConnectionFailed, "A secure connection to the server could not be made."};
    case CURLE_WRITE_ERROR: return {kErrorCannotWriteToFile, "The downloaded data could not be written."};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
        return {kErrorBadServerResponse, "The server's answer could not be read."};
    // CURLE_OK has no case and would also end here, so call this for failed transfers only.
    default: return {kErrorUnknown, "The request failed."};
    }
    return {kErrorNotConnectedToInternet, "The Internet connection appears to be offline."};
}

}  // namespace

Error errorFromCurlCode(int curlCode, bool networkAvailable) {
    const Mapped m = mapCurl(curlCode, networkAvailable);
    Error e = Error::withTexts(kNetErrorDomain, m.code, QString::fromLatin1(m.text));
    e.userInfo().insert(kCurlCodeKey, curlCode);
    return e;
}

bool isNetError(const Error& e) { return e.domain() == kNetErrorDomain; }

int curlCodeOf(const Error& e) {
    // Another domain may use the same key for something else, so the domain is checked first.
    if (!isNetError(e)) return 0;
    return e.userInfo().value(kCurlCodeKey).toInt();
}

// An error of another domain yields 0 here, which never equals the certificate code.
bool isCertificateError(const Error& e) { return curlCodeOf(e) == CURLE_PEER_FAILED_VERIFICATION; }

}  // namespace zt::net
