#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1
// and localhost, made at run time into a folder (nothing is committed). The
// HTTPS fake server uses the server pair; clients trust caPath.

#include <QByteArray>
#include <QString>

namespace zt::docserver {

struct TestCertificates {
    QString caPath;        // the CA certificate (PEM), the client's CA bundle
    QString certPath;      // server certificate (PEM), signed by the CA
    QString keyPath;       // server private key (PEM), mode 0600
    QString otherCaPath;   // an unrelated CA (PEM): trusting it refuses the server
    QString error;         // set when making them failed

    bool ok() const { return error.isEmpty(); }

    // Makes the files in folder (which must exist).
    static TestCertificates create(const QString& folder);
};

// A throwaway RSA key for the sign-in passwords: the client encrypts with the
// certificate, the fake server (DocState::setPasswordKey) decrypts with the key.
struct PasswordKey {
    QString certificatePath;  // self-signed certificate (DER) of the public half
    QString keyPath;          // private key (PEM), mode 0600
    QByteArray keyPem;
    QString error;

    bool ok() const { return error.isEmpty(); }

    // Makes "password.der" and "password.key" in folder (which must exist).
    static PasswordKey create(const QString& folder, int bits = 1024);
};

}  // namespace zt::docserver
