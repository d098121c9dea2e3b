/*
 * Plays a browser sign-in over three requests. The login page's script posts the typed account and
 * password, the authenticate branch checks them against the DocState and registers a fresh ticket
 * there, and the script then moves the browser to an app address whose fragment carries that
 * ticket. Nothing is kept here between requests; the ticket lives in the state.
 */
#include "tools/docserver/OutsideSignIn.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUuid>

namespace zt::docserver {
namespace {

const char* kLoginPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Sign in</title></head>
<body>
<form id="form" onsubmit="return false;">
  <input id="username" name="username">
  <input id="password" name="password" type="password">
  <button id="submit" type="button">Sign in</button>
</form>
<p id="status"></p>
<script>
document.getElementById('submit').addEventListener('click', function () {
  var user = document.getElementById('username').value;
  fetch('/cas/authenticate', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({username: user, password: document.getElementById('password').value})})
    .then(function (r) { return r.ok ? r.json() : Promise.reject(r.status); })
    .then(function (a) { location.href = '/cas/app/' + encodeURIComponent(user) + '#/home?ticket=' + a.ticket; })
    .catch(function () { document.getElementById('status').textContent = 'wrong account or password'; });
});
</script>
</body></html>
)";

QByteArray escaped(const QString& text) { return text.toHtmlEscaped().replace(QLatin1Char('"'), QStringLiteral("&quot;")).toUtf8(); }

}  // namespace

OutsidePage outsideSignIn(const QByteArray& method, const QString& path, const QByteArray& body, DocState& state) {
    OutsidePage page;
    if (method == "GET" && path == QLatin1String("/cas/login")) {
        page.status = 200;
        page.body = kLoginPage;
        return page;
    }
    if (method == "POST" && path == QLatin1String("/cas/authenticate")) {
        const QJsonObject asked = QJsonDocument::fromJson(body).object();
        // A body that is not a JSON object parses to an empty one, so both fields read as empty
        // strings and go through the same check.
        const User* user = state.userByAccount(asked.value(QStringLiteral("username")).toString());
        page.contentType = "application/json";
        if (!user || user->password != asked.value(QStringLiteral("password")).toString()) {
            page.status = 401;
            page.body = "{}";
            return page;
        }
        const QString thirdParty = state.serverConfig.value(QStringLiteral("thirdauth")).toObject().value(QStringLiteral("id")).toString();
        // After the prefix come only hex digits and hyphens, so the login page can put the ticket
        // into the address without encoding it.
        const QString ticket = QStringLiteral("ST-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        state.addTicket(thirdParty, ticket, user->id);
        page.status = 200;
        page.body = QJsonDocument(QJsonObject{{QStringLiteral("ticket"), ticket}}).toJson(QJsonDocument::Compact);
        return page;
    }
    if (method == "GET" && path.startsWith(QLatin1String("/cas/app/"))) {
        // Nine is the length of "/cas/app/", so "/cas/app/a%40b" gives "a@b". Browsers do not send
        // what follows the #, so the ticket is not part of this request.
        const QString name = QUrl::fromPercentEncoding(path.mid(9).toUtf8());
        page.status = 200;
        page.body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Signed in</title></head><body>"
                    "<input id=\"username\" value=\"" + escaped(name) + "\"><p>Signed in.</p></body></html>";
        return page;
    }
    // Other paths, and known paths with another method, keep the default 404 and empty body.
    return page;
}

}  // namespace zt::docserver
