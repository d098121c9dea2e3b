/*
 * Checks the JSON bodies and URLs that ZTApiManager builds for signing in, refreshing a token and
 * signing out, without any network traffic. Each body case carries a lambda that runs only inside
 * the test, after the fixture has put a fake hardware address in place, so the device block has a
 * known udid. The result is compared first as parsed JSON and then as text, to fix the layout too.
 * URLs contain no device data and are checked in a plain table without the fixture.
 */
#include "FakeSysfs.h"
#include "foundation/ZTApiManager.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <ostream>

namespace zt::test {
namespace {

// The udid is the address from the fixture's fake interface, 02:fc:00:00:00:01, in upper case with
// dashes. The two have to be changed together.
const char* kDevice = R"({"ostype":5,"devicetype":"Mac","name":"Macintosh","udid":"02-FC-00-00-00-01"})";

// The body is built by a stored function, not held as a value, because the parameter list is
// evaluated while no fixture exists and the real machine's address would end up in it.
struct BodyCase {
    const char* what;
    std::function<std::optional<QByteArray>()> build;
    const char* expectedJson;  // nullptr: no body
};
// GoogleTest finds this function through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.what; }

class BodyTest : public ::testing::TestWithParam<BodyCase> {
protected:
    // One physical Ethernet interface, created anew for each case. Its destructor resets the root,
    // so the fake address does not reach other tests.
    FakeSysfs sysfs_{{{"eth0", 1, "02:fc:00:00:00:01", true}}};
};

QJsonObject parse(const QByteArray& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // EXPECT is used because ASSERT cannot return from a function that yields a value. Broken text
    // is reported here and the comparison goes on with an empty object.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    return doc.object();
}

// DEVICE stands unquoted in the templates, so it is replaced by a whole JSON object. Templates
// without the word, such as the one for logout, pass through unchanged.
QByteArray withDevice(const char* json) { return QByteArray(json).replace("DEVICE", kDevice); }

TEST_P(BodyTest, BuildsTheBody) {
    const BodyCase& c = GetParam();
    const std::optional<QByteArray> body = c.build();
    // A null expectation means the builder must refuse the input, for instance an empty password
    // or an expiry type other than 1 or 2. There is no body to parse then.
    if (!c.expectedJson) {
        EXPECT_FALSE(body.has_value()) << c.what;
        return;
    }
    ASSERT_TRUE(body.has_value()) << c.what;
    // Comparing parsed objects ignores key order and spacing, so the templates can be written in a
    // readable order. The value types still count: "1" does not equal 1.
    EXPECT_EQ(parse(*body), parse(withDevice(c.expectedJson))) << c.what << "\n" << body->toStdString();
    // Pretty-printed, keys sorted: the serialized text equals the canonical form.
    EXPECT_EQ(*body, QJsonDocument(parse(*body)).toJson(QJsonDocument::Indented));
    EXPECT_TRUE(body->contains('\n'));
}

const QVariantMap kVcode{{QStringLiteral("uuid"), QStringLiteral("u-1")}, {QStringLiteral("vcode"), QStringLiteral("abcd")}};
const QVariantMap kDual{{QStringLiteral("validcode"), QStringLiteral("123456")}};

// Two empty inputs differ here: for bodyLoginWithTicket1 an empty dictionary gives "params":{},
// while no dictionary at all gives no body. The login body, in contrast, turns missing
// dictionaries into {}. Cases are named by index because GoogleTest does not accept the spaces of
// the descriptions in test names.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyTest,
    ::testing::Values(
        BodyCase{"login", [] { return ZTApiManager::bodyLoginWithAccount("alice", "ZW5j", kVcode, kDual); },
                 R"({"account":"alice","password":"ZW5j","deviceinfo":DEVICE,
                     "vcodeinfo":{"uuid":"u-1","vcode":"abcd"},"dualfactorauthinfo":{"validcode":"123456"}})"},
        BodyCase{"login without dictionaries", [] { return ZTApiManager::bodyLoginWithAccount("张三", "ZW5j"); },
                 R"({"account":"张三","password":"ZW5j","deviceinfo":DEVICE,"vcodeinfo":{},"dualfactorauthinfo":{}})"},
        BodyCase{"login empty account", [] { return ZTApiManager::bodyLoginWithAccount("", "ZW5j"); }, nullptr},
        BodyCase{"login empty password", [] { return ZTApiManager::bodyLoginWithAccount("alice", ""); }, nullptr},
        BodyCase{"ticket", [] { return ZTApiManager::bodyLoginWithTicket("T-1", "cas"); },
                 R"({"thirdpartyid":"cas","params":{"ticket":"T-1"},"deviceinfo":DEVICE})"},
        BodyCase{"ticket empty", [] { return ZTApiManager::bodyLoginWithTicket("", "cas"); }, nullptr},
        BodyCase{"ticket empty id", [] { return ZTApiManager::bodyLoginWithTicket("T-1", ""); }, nullptr},
        BodyCase{"ticket1",
                 [] {
                     // The value 3 is an integer in the map and must come out as a JSON number,
                     // not as a string.
                     return ZTApiManager::bodyLoginWithTicket1(
                         QVariantMap{{"ticket", "T"}, {"service", "https://x/"}, {"n", 3}}, "sso");
                 },
                 R"({"thirdpartyid":"sso","params":{"ticket":"T","service":"https://x/","n":3},"deviceinfo":DEVICE})"},
        BodyCase{"ticket1 empty dictionary", [] { return ZTApiManager::bodyLoginWithTicket1(QVariantMap{}, "sso"); },
                 R"({"thirdpartyid":"sso","params":{},"deviceinfo":DEVICE})"},
        BodyCase{"ticket1 no dictionary", [] { return ZTApiManager::bodyLoginWithTicket1(std::nullopt, "sso"); },
                 nullptr},
        BodyCase{"ticket1 empty id", [] { return ZTApiManager::bodyLoginWithTicket1(QVariantMap{}, ""); }, nullptr},
        BodyCase{"web", [] { return ZTApiManager::bodyLoginWebWithAccount("alice", "ZW5j"); },
                 R"({"account":"alice","password":"ZW5j","deviceinfo":{"ostype":6}})"},
        BodyCase{"web empty", [] { return ZTApiManager::bodyLoginWebWithAccount("alice", ""); }, nullptr},
        BodyCase{"logout", [] { return std::optional<QByteArray>(ZTApiManager::bodyLogout()); }, R"({"ostype":5})"},
        BodyCase{"refresh type 1", [] { return ZTApiManager::bodyRefreshTokenWithID("tok", 1, "uid"); },
                 R"({"tokenid":"tok","expirestype":1,"userid":"uid"})"},
        BodyCase{"refresh type 2", [] { return ZTApiManager::bodyRefreshTokenWithID("tok", 2, "uid"); },
                 R"({"tokenid":"tok","expirestype":2,"userid":"uid"})"},
        BodyCase{"refresh type 0", [] { return ZTApiManager::bodyRefreshTokenWithID("tok", 0, "uid"); }, nullptr},
        BodyCase{"refresh type 3", [] { return ZTApiManager::bodyRefreshTokenWithID("tok", 3, "uid"); }, nullptr},
        BodyCase{"refresh empty token", [] { return ZTApiManager::bodyRefreshTokenWithID("", 2, "uid"); }, nullptr},
        BodyCase{"refresh empty user", [] { return ZTApiManager::bodyRefreshTokenWithID("tok", 2, ""); }, nullptr}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Expected text and builder for one URL. A null expectation stands for a refused input, here an
// empty server, port, user or token.
struct UrlCase {
    std::function<std::optional<QString>()> build;
    const char* expected;  // nullptr: none
};

TEST(OldApiURLs, Table) {
    // The last argument selects https or http. The token "t&x=1" must come out as "t%26x%3D1";
    // left as it is, the & would end the token and start another parameter named x.
    const std::vector<UrlCase> cases = {
        {[] { return ZTApiManager::urlLoginWithServerID("srv", "9998", false); },
         "http://srv:9998/v1/auth1?method=getnew"},
        {[] { return ZTApiManager::urlLoginWithServerID("srv", "9998", true); },
         "https://srv:9998/v1/auth1?method=getnew"},
        {[] { return ZTApiManager::urlThirdLoginWithServerID("srv", "9998", false); },
         "http://srv:9998/v1/auth1?method=getbythirdparty"},
        {[] { return ZTApiManager::urlRefreshTokenWithServerID("srv", "9998", true); },
         "https://srv:9998/v1/auth1?method=refreshtoken"},
        {[] { return ZTApiManager::urlGetUserInfo("srv", "9998", "u1", "t1", false); },
         "http://srv:9998/v1/user?method=get&userid=u1&tokenid=t1"},
        {[] { return ZTApiManager::urlQuotaWithServerID("srv", "9998", "u1", "t1", false); },
         "http://srv:9998/v1/entrydoc2?method=getuserquota&userid=u1&tokenid=t1"},
        {[] { return ZTApiManager::urlLogoutWithServerID("srv", "9998", "u1", "t&x=1", false); },
         "http://srv:9998/v1/auth1?method=logout&userid=u1&tokenid=t%26x%3D1"},
        {[] { return ZTApiManager::urlDirectoryListWithServerID("srv", "9123", "u1", "t1", true); },
         "https://srv:9123/v1/dir?method=list&userid=u1&tokenid=t1"},
        {[] { return ZTApiManager::urlLoginWithServerID("", "9998", false); }, nullptr},
        {[] { return ZTApiManager::urlLoginWithServerID("srv", "", false); }, nullptr},
        {[] { return ZTApiManager::urlGetUserInfo("srv", "9998", "", "t1", false); }, nullptr},
        {[] { return ZTApiManager::urlQuotaWithServerID("srv", "9998", "u1", "", false); }, nullptr},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto url = cases[i].build();
        if (!cases[i].expected) {
            EXPECT_FALSE(url.has_value()) << "case " << i;
        } else {
            // The replacement text makes a missing URL appear as a readable mismatch instead of an
            // exception that would end the loop before the remaining cases.
            EXPECT_EQ(url.value_or(QStringLiteral("<none>")).toStdString(), cases[i].expected) << "case " << i;
        }
    }
    // The prefix /api/v1 is put between host and path, and the query is appended as given, with
    // its question mark.
    EXPECT_EQ(ZTApiManager::constructURL("https://h:443", "/file/list", "?a=1"),
              QStringLiteral("https://h:443/api/v1/file/list?a=1"));
    // The name comes back unchanged, so the result of this call is not necessarily a numeric
    // address.
    EXPECT_EQ(ZTApiManager::ipAddressFromDomain("doc.example"), QStringLiteral("doc.example"));
}

}  // namespace
}  // namespace zt::test
