#pragma once
// The fake outside authentication server, served beside the document server
// for the ticket sign-in:
//
//   GET  /cas/login              the sign-in page: fields "username" and
//                                "password", button "submit"
//   POST /cas/authenticate       {"username", "password"} -> {"ticket"}, a
//                                ticket of the configured third party
//                                ("thirdauth"/"id") for that user; 401 else
//   GET  /cas/app/<name>         the page the sign-in page moves on to, at
//                                "/cas/app/<name>#/home?ticket=<ticket>"; it
//                                carries the element "username" too
//
// Texts from the request are HTML-escaped before they reach a page.

#include "tools/docserver/DocState.h"

#include <QByteArray>
#include <QString>

namespace zt::docserver {

struct OutsidePage {
    int status = 404;
    QByteArray body;
    QByteArray contentType = "text/html; charset=utf-8";
};

// Answers one request below /cas; state must be locked by the caller.
OutsidePage outsideSignIn(const QByteArray& method, const QString& path, const QByteArray& body, DocState& state);

}  // namespace zt::docserver
