// The permission, owner, sharing and favourites calls of the REST client.
#include "foundation/ZTNetworking.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

using zt::Error;

namespace {

const QString kPerm1 = QStringLiteral("perm1");
const QString kFavorites = QStringLiteral("favorites");
const QString kDocid = QStringLiteral("docid");
constexpr int kPreviewRight = 2;  // the preview bit of the server's permission bits

// The text form of "allowperm": a whole number in decimal, a text as it stands.
QString allowpermText(const QVariant& v) {
    if (v.typeId() == QMetaType::Double) {
        const double d = v.toDouble();
        // A whole number is printed through qint64, so 7.0 becomes "7"; the bound of 9.0e15 lies
        // below 2^53, up to which a double holds whole numbers exactly. Other values, such as 2.5,
        // keep up to 17 significant digits, enough to read the same double back.
        if (std::floor(d) == d && std::fabs(d) < 9.0e15) return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    // QVariant would write a bool as "true" or "false", which allowpermValue() reads as 0; "1" and
    // "0" keep its value.
    if (v.typeId() == QMetaType::Bool) return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return v.toString();
}

}  // namespace

std::optional<QVariantMap> ZTNetworking::getFileCheck(const QString& docid) {
    return parsedCall(kPerm1, QStringLiteral("check"), {{kDocid, docid}, {QStringLiteral("perm"), kPreviewRight}},
                      BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getCurrentUserPermission(const QString& docid) {
    // The user ID is read from the session record at the time of the call, so the answer is about
    // whoever is recorded at that moment.
    return parsedCall(kPerm1, QStringLiteral("checkall"), {{kDocid, docid}, {QStringLiteral("userid"), userID()}},
                      BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getMAXAllowPerm() {
    std::optional<QVariantMap> answer =
        parsedCall(kPerm1, QStringLiteral("getinternallinktemplate"), {}, BodyForm::Compact, false);
    // The value is kept as a side effect, for allowpermValue() to read. If the call fails or the
    // key is absent, the text stored before stays in place.
    if (answer && answer->contains(QStringLiteral("allowperm")))
        setAllowperm(allowpermText(answer->value(QStringLiteral("allowperm"))));
    return answer;
}

std::optional<QVariantMap> ZTNetworking::getDocShareConfig(Error* error) {
    Error e;
    const std::optional<QByteArray> answer =
        postWithURL(spliceURL(kPerm1, QStringLiteral("getsharedocconfig")), std::nullopt, &e);
    if (!answer) return std::nullopt;
    std::optional<QVariantMap> parsed;
    // A failure answer still arrives as a body, with e set beside it, so e must be looked at
    // before the body is parsed as the configuration.
    if (e.isNull()) parsed = jsonObjectOf(*answer, &e);
    if (!e.isNull()) {
        zt::setError(error, e);
        return std::nullopt;
    }
    return parsed;
}

std::optional<QVariantMap> ZTNetworking::getFilePermission(const QString& docid) {
    return parsedCall(kPerm1, QStringLiteral("list"), {{kDocid, docid}}, BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getFilePermission2(const QString& docid) {
    return parsedCall(QStringLiteral("perm2"), QStringLiteral("get"), {{kDocid, docid}}, BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getFileOwnerInfo(const QString& docid) {
    return parsedCall(QStringLiteral("owner"), QStringLiteral("get"), {{kDocid, docid}}, BodyForm::IndentedSorted);
}

std::optional<QVariantMap> ZTNetworking::getIsFileOwner(const QString& docid) {
    return parsedCall(QStringLiteral("owner"), QStringLiteral("check"), {{kDocid, docid}}, BodyForm::IndentedSorted);
}

void ZTNetworking::addFavoriteFile(const QString& docid, Error* error) {
    // As the yes/no calls: an error page that is no failure answer is no success.
    Error e;
    // The caller's error is written only on failure and left as it was on success, so a caller
    // that tests it must pass in a null one.
    if (!postForYesNo(spliceURL(kFavorites, QStringLiteral("add")), bodyData({{kDocid, docid}}, BodyForm::Compact), &e))
        zt::setError(error, e);
}

void ZTNetworking::deleteFavoriteFile(const QString& docid, Error* error) {
    // As the yes/no calls: an error page that is no failure answer is no success.
    Error e;
    if (!postForYesNo(spliceURL(kFavorites, QStringLiteral("delete")), bodyData({{kDocid, docid}}, BodyForm::Compact), &e))
        zt::setError(error, e);
}

std::optional<QVariantMap> ZTNetworking::checkFileFavorite(const QStringList& docids, Error* error) {
    Error e;
    // postWithURL1() is used because this answer is an array: a failure can then sit in element 0
    // and is still found.
    const std::optional<QByteArray> answer =
        postWithURL1(spliceURL(kFavorites, QStringLiteral("check")),
                     bodyData({{QStringLiteral("docids"), docids}}, BodyForm::Compact), &e);
    if (!answer) return std::nullopt;
    if (!e.isNull()) {
        zt::setError(error, e);
        return std::nullopt;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*answer, &err);
    // An object without "errcode" passes the failure check above, so the array test here is what
    // turns it away.
    if (err.error != QJsonParseError::NoError || !doc.isArray()) {
        zt::setError(error, Error::withTexts(kJSONErrorDomain, kJSONErrorCode,
                                             QStringLiteral("The favourites answer is not a JSON array.")));
        return std::nullopt;
    }
    const QJsonArray array = doc.array();
    if (array.isEmpty() || !array.first().isObject()) return std::nullopt;
    return array.first().toObject().toVariantMap();
}

// Tries the whole-number reading first, which keeps large values exact, then falls back to a
// double and cuts off its fraction: "7" gives 7, "2.9" gives 2. Empty text, words, "inf" and "nan"
// give 0.
qint64 ZTNetworking::allowpermValue() const {
    bool ok = false;
    const QString text = allowperm().trimmed();
    const qint64 value = text.toLongLong(&ok);
    if (ok) return value;
    const double d = text.toDouble(&ok);
    return ok && std::isfinite(d) ? qint64(d) : 0;
}
