// Every call against the fake server: its request (service, method, token,
// body keys and form) and how each answer shape reports a success, a failure
// answer, an error page that is no JSON, and no answer at all.
#include "tests/foundation/calls/CallsFixture.h"

#include "foundation/NSError+Message.h"
#include "platform/net/NetError.h"

#include <QStringList>
#include <functional>

using namespace calls;
using zt::Error;

namespace {

// How the raw request body must look. JSON escapes line breaks inside strings, so a raw newline
// can only come from formatting: Compact means the body holds none, Indented that it holds at
// least one. None means an empty body. Multipart is judged by its header and its ending, and the
// key list of such a row is not compared.
enum class Form { None, Compact, Indented, Multipart };
// What the caller's Error must hold after the call. Since it starts out as a non-null sentinel,
// Untouched (still the sentinel) can be told from Null (the call cleared it). Code, JSON and
// Transport tell apart an answer with the server's own code, a body that did not parse, and a
// network error.
enum class Err { Untouched, Null, Code, JSON, Transport };

// The expected result of one run. For calls that report only through the error, the row's lambda
// returns a fixed false, so there `returned` says nothing about the call itself.
struct Expect {
    bool returned;
    Err error;
};

// Success, failure answer, malformed (a 502 HTML page), no answer.
struct Shape {
    // Appears in the failure trace only, so shapes with equal outcomes can still be told apart
    // there.
    const char* name;
    // Indexed by the scenario number of the test loop, so the order must stay in step with
    // kScenario and the switch that sets the faults: 0 success, 1 failure answer, 2 malformed, 3
    // no answer.
    Expect outcome[4];
};

// A failure answer is still valid JSON, so it comes back as a value like a success does. The
// caller has to look inside the value to tell the two apart.
const Shape kParsed{"parsed", {{true, Err::Untouched}, {true, Err::Untouched}, {false, Err::Untouched}, {false, Err::Untouched}}};
// A failure answer gives both a value and an error, so a returned value alone does not mean
// success. Here a success clears the error.
const Shape kParsedError{"parsed, error", {{true, Err::Null}, {true, Err::Code}, {false, Err::JSON}, {false, Err::Transport}}};
// Differs from kParsedError in the first column only: a success leaves the caller's Error as it
// was, so an old error passed in is still there after a successful call.
const Shape kParsedOnFailure{"parsed, error on failure", {{true, Err::Untouched}, {true, Err::Code}, {false, Err::JSON}, {false, Err::Transport}}};
// For calls whose only outcome is the error. `returned` is false in all four columns because the
// lambdas return that constant.
const Shape kNoResultOnFailure{"no result, error on failure", {{false, Err::Untouched}, {false, Err::Code}, {false, Err::JSON}, {false, Err::Transport}}};
// The body is handed back without being rejected for its form: the 502 HTML page counts as a
// result and the error is cleared. Only a missing answer yields nothing.
const Shape kRaw{"raw", {{true, Err::Null}, {true, Err::Code}, {true, Err::Null}, {false, Err::Transport}}};
const Shape kRawNoErrorOut{"raw without error", {{true, Err::Untouched}, {true, Err::Untouched}, {true, Err::Untouched}, {false, Err::Untouched}}};
// Like kRaw, except that a failure answer gives no value. The HTML page still passes as a listing
// with a null error.
const Shape kListing{"raw, nothing on error", {{true, Err::Null}, {false, Err::Code}, {true, Err::Null}, {false, Err::Transport}}};
// The malformed case ends in a network error here, not in a JSON error as with kMoveFile, although
// both refuse the page.
const Shape kYesNo{"yes/no", {{true, Err::Null}, {false, Err::Code}, {false, Err::Transport}, {false, Err::Transport}}};
const Shape kMoveFile{"move of a file", {{true, Err::Null}, {false, Err::Code}, {false, Err::JSON}, {false, Err::Transport}}};
// Differs from kMoveFile only for a failure answer: the folder call returns a value along with the
// error, the file call returns none.
const Shape kMoveDir{"move of a folder", {{true, Err::Null}, {true, Err::Code}, {false, Err::JSON}, {false, Err::Transport}}};
// Differs from kParsedError only when no answer comes: nothing is returned and the error stays as
// it was, so the caller gets no reason for the empty result.
const Shape kInfoByPath{"info by path", {{true, Err::Null}, {true, Err::Code}, {false, Err::JSON}, {false, Err::Untouched}}};
// A value means success here, since a failure answer gives none. With no answer there is neither a
// value nor a written error.
const Shape kAnswerOnly{"answer without error, error of an answer", {{true, Err::Untouched}, {false, Err::Code}, {false, Err::JSON}, {false, Err::Untouched}}};
// Reports through the error only, as kNoResultOnFailure does, but the malformed page gives a
// network error instead of a JSON one.
const Shape kFavorite{"error only", {{false, Err::Untouched}, {false, Err::Code}, {false, Err::Transport}, {false, Err::Transport}}};
// Same outcomes as kParsed, but for a call that does take an Error pointer. Untouched is therefore
// a real check on the call, while in rows that ignore the pointer it holds by itself.
const Shape kNeverWritten{"parsed, error never written", {{true, Err::Untouched}, {true, Err::Untouched}, {false, Err::Untouched}, {false, Err::Untouched}}};
// A missing value may mean a failure answer, a broken body or no answer; the call gives no means
// to tell which.
const Shape kSuccessOnly{"value on success only", {{true, Err::Untouched}, {false, Err::Untouched}, {false, Err::Untouched}, {false, Err::Untouched}}};
const Shape kHostInfo{"host information", {{true, Err::Untouched}, {true, Err::Untouched}, {true, Err::Untouched}, {false, Err::Untouched}}};

// Ids and paths of what one run works on: `file` lies in `folder`, `dest` is a second folder to
// move to, and `rev` is the file's first revision, which is no longer the current one when the
// call runs.
struct Items {
    QString folder, file, dest, rev, namePath;
};

using Run = std::function<bool(ZTNetworking&, const Items&, Error*)>;

// One row of the table. Rows are filled by position, so a new field has to be added in the same
// place in each of them.
struct Call {
    const char* name;
    // Together with `method` this picks both the request to disturb and the log entries to read. A
    // wrong name would leave the fault unused and find no request in the log.
    const char* service;
    const char* method;
    // Checked both ways: a row with false fails if the request carries a token.
    bool token;
    Form form;
    // Top-level body keys in sorted order, because the keys of the request are sorted before the
    // comparison: {"destparent", "docid"} matches, {"docid", "destparent"} would not.
    QStringList keys;
    // A reference, so it must name an object that outlives the table, as the constants above do.
    const Shape& shape;
    // Makes the call and reduces its result to whether there was one.
    Run run;
};

// Only the presence of a value is tested. What it contains does not matter to this test.
template <typename T>
bool has(const std::optional<T>& v) { return v.has_value(); }

// Built on first use and kept for the rest of the program, so the returned reference stays valid.
const QList<Call>& callTable() {
    // Several rows may share a service and method: getInfoByPath and getInfoByPath1 send the same
    // kind of request and differ only in how they report. Overloads get a distinct row name, such
    // as "(whole)", so that the trace shows which one failed.
    static const QList<Call> table = {
        // Documents.
        {"requestEntries", "entrydoc2", "get", true, Form::Compact, {"doctype"}, kListing,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.requestEntries(e)); }},
        {"getInfoByDocType", "entrydoc2", "get", true, Form::Compact, {"doctype"}, kParsed,
         [](ZTNetworking& n, const Items&, Error*) { return has(n.getInfoByDocType(1)); }},
        {"getDocType", "entrydoc2", "getdocinfo", true, Form::Compact, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getDocType(i.file)); }},
        {"requestQuota", "entrydoc2", "getuserquota", true, Form::None, {}, kParsed,
         [](ZTNetworking& n, const Items&, Error*) { return has(n.requestQuota()); }},
        {"getPathByDocID", "file", "convertpath", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getPathByDocID(i.file)); }},
        {"getFileAttribute", "file", "attribute", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getFileAttribute(i.file)); }},
        {"getFileMetadata", "file", "metadata", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getFileMetadata(i.file)); }},
        {"getFileVersion", "file", "revisions", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getFileVersion(i.file)); }},
        {"restorFileVersion", "file", "restorerevision", true, Form::Indented, {"docid", "rev"}, kParsedOnFailure,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.restorFileVersion(i.file, i.rev, e)); }},
        {"getFileSuggestName", "file", "getsuggestname", true, Form::Indented, {"docid", "name"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getFileSuggestName(i.folder, "a.txt")); }},
        {"getInfoByPath", "file", "getinfobypath", true, Form::Compact, {"namepath"}, kInfoByPath,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.getInfoByPath(i.namePath, e)); }},
        {"getInfoByPath1", "file", "getinfobypath", true, Form::Compact, {"namepath"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getInfoByPath1(i.namePath)); }},
        {"requestRemoveFileWithDocID", "file", "delete", true, Form::Compact, {"docid"}, kYesNo,
         [](ZTNetworking& n, const Items& i, Error* e) { return n.requestRemoveFileWithDocID(i.file, e); }},
        {"requestRenameFileWithDocID", "file", "rename", true, Form::Compact, {"docid", "name", "ondup"}, kYesNo,
         [](ZTNetworking& n, const Items& i, Error* e) { return n.requestRenameFileWithDocID(i.file, "b.txt", e); }},
        {"requestFileDataWithDocID (whole)", "file", "download", true, Form::Indented, {"docid", "sn"}, kSuccessOnly,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.requestFileDataWithDocID(i.file, 6)); }},
        {"requestCreateFileWithParentDocID", "file", "upload", true, Form::Multipart, {}, kRaw,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.requestCreateFileWithParentDocID(i.folder, "n.txt", e)); }},
        {"requestUploadFileWithDocID", "file", "upload", true, Form::Multipart, {}, kRawNoErrorOut,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.requestUploadFileWithDocID(i.file, "third")); }},
        {"moveFileWithDocID", "file", "move", true, Form::Compact, {"destparent", "docid"}, kMoveFile,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.moveFileWithDocID(i.file, i.dest, e)); }},
        {"requestFileDataWithDocID", "file", "read", true, Form::Indented, {"docid", "length", "offset"}, kRawNoErrorOut,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.requestFileDataWithDocID(i.file, 1, 0)); }},
        {"requestDirectoryListWithDocID", "dir", "list", true, Form::Compact, {"attr", "docid"}, kListing,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.requestDirectoryListWithDocID(i.folder, true, e)); }},
        {"getDirAttribute", "dir", "attribute", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getDirAttribute(i.folder)); }},
        {"getDirSize", "dir", "size", true, Form::Indented, {"docid", "onlyrecycle"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getDirSize(i.folder)); }},
        {"getDirSuggestName", "dir", "getsuggestname", true, Form::Indented, {"docid", "name"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getDirSuggestName(i.folder, "New")); }},
        {"requestCreateDirWithParentDocID", "dir", "create", true, Form::Compact, {"docid", "name", "ondup"}, kRaw,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.requestCreateDirWithParentDocID(i.folder, "New", e)); }},
        {"requestCreateDirWithParentDocID:ondup", "dir", "create", true, Form::Compact, {"docid", "name", "ondup"}, kRaw,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.requestCreateDirWithParentDocID(i.folder, "New", 2, e)); }},
        {"requestRemoveDirWithDocID", "dir", "delete", true, Form::Compact, {"docid"}, kYesNo,
         [](ZTNetworking& n, const Items& i, Error* e) { return n.requestRemoveDirWithDocID(i.folder, e); }},
        {"requestRenameDirWithDocID", "dir", "rename", true, Form::Compact, {"docid", "name", "ondup"}, kYesNo,
         [](ZTNetworking& n, const Items& i, Error* e) { return n.requestRenameDirWithDocID(i.folder, "Renamed", e); }},
        {"moveDirWithDocID", "dir", "move", true, Form::Compact, {"destparent", "docid"}, kMoveDir,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.moveDirWithDocID(i.folder, i.dest, e)); }},
        {"getFileLockInfo", "autolock", "getlockinfo", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getFileLockInfo(i.file)); }},
        {"requestLockFileWithDocID", "autolock", "trylock", true, Form::Compact, {"docid", "expiretime", "force"}, kParsedError,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.requestLockFileWithDocID(i.file, false, e)); }},
        {"requestUnLockFileWithDocID", "autolock", "unlock", true, Form::Compact, {"docid"}, kYesNo,
         [](ZTNetworking& n, const Items& i, Error* e) { return n.requestUnLockFileWithDocID(i.file, e); }},
        {"requestGetDirLockInfoWithDocID", "autolock", "getdirlockinfo", true, Form::Compact, {"docid"}, kParsedError,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.requestGetDirLockInfoWithDocID(i.folder, e)); }},
        {"requestRefreshLockFile", "autolock", "refresh", true, Form::Compact, {"lockinfos"}, kParsedError,
         [](ZTNetworking& n, const Items& i, Error* e) {
             // A list of one lock entry. The "docid" sits inside "lockinfos", so it is not among
             // the row's expected top-level keys.
             return has(n.requestRefreshLockFile({QVariantMap{{"docid", i.file}}}, e));
         }},
        // Account, configuration and update.
        {"refreshToken", "auth1", "refreshtoken", true, Form::Indented, {"expirestype", "tokenid", "userid"}, kSuccessOnly,
         [](ZTNetworking& n, const Items&, Error*) { return has(n.refreshToken()); }},
        {"sendAuthVCode", "auth1", "sendauthvcode", true, Form::Compact, {"account", "deviceinfo", "oldtelnum", "password"},
         kParsedError,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.sendAuthVCode("alice", kPassword, "", true, false, e)); }},
        {"getVcode", "auth1", "getvcode", true, Form::Compact, {"uuid"}, kNeverWritten,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.getVcode(std::nullopt, e)); }},
        {"changeThePassword", "auth1", "modifypassword", false, Form::Indented, {"account", "newpwd", "oldpwd"},
         kNoResultOnFailure,
         [](ZTNetworking& n, const Items&, Error* e) {
             // The account is no argument of the call, yet the row expects an "account" key in the
             // body, so the name must be set before the call.
             n.setNotLoginAccountName("alice");
             // The old and the new password are the same, so repeated runs and later rows can go
             // on using kPassword.
             n.changeThePassword(kPassword, kPassword, e);
             return false;
         }},
        {"getServerConfig", "auth1", "getconfig", false, Form::None, {}, kParsed,
         [](ZTNetworking& n, const Items&, Error*) { return has(n.getServerConfig()); }},
        {"requestUserInfo", "user", "get", true, Form::None, {}, kSuccessOnly,
         [](ZTNetworking& n, const Items&, Error*) { return has(n.requestUserInfo()); }},
        {"strAccountName", "user", "get", true, Form::None, {}, kSuccessOnly,
         [](ZTNetworking& n, const Items&, Error*) { return has(n.strAccountName()); }},
        {"agreedToTermsOfUse", "user", "agreedtotermsofuse", true, Form::None, {}, kParsedOnFailure,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.agreedToTermsOfUse(e)); }},
        {"getAgreedToTermsOfUseState", "user", "get", true, Form::None, {}, kParsedOnFailure,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.getAgreedToTermsOfUseState(e)); }},
        {"getOEMConfigBySection", "config", "getoemconfigbysection", true, Form::Compact, {"section"}, kParsedOnFailure,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.getOEMConfigBySection(e)); }},
        {"getConfig", "config", "get", true, Form::Compact, {"ostype"}, kParsedError,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.getConfig(e)); }},
        {"setquickstartstatus", "config", "setquickstartstatus", true, Form::Compact, {"ostype"}, kNoResultOnFailure,
         [](ZTNetworking& n, const Items&, Error* e) {
             // Only the error tells the outcome here; the fixed false after it matches the shape
             // in all four columns.
             n.setquickstartstatus(e);
             return false;
         }},
        {"requestCheckClientVersion", "update", "check", false, Form::Indented, {"platform", "version"}, kParsedError,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.requestCheckClientVersion(e)); }},
        {"requestDownloadUrl", "update", "download", false, Form::Indented, {"osType", "reqhost", "usehttps"}, kParsedError,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.requestDownloadUrl(e)); }},
        {"getHostInfo", "redirect", "gethostinfo", true, Form::None, {}, kHostInfo,
         [](ZTNetworking& n, const Items&, Error*) { return has(n.getHostInfo()); }},
        // Permissions, sharing and favourites.
        {"getFileCheck", "perm1", "check", true, Form::Indented, {"docid", "perm"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getFileCheck(i.file)); }},
        {"getCurrentUserPermission", "perm1", "checkall", true, Form::Indented, {"docid", "userid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getCurrentUserPermission(i.file)); }},
        {"getMAXAllowPerm", "perm1", "getinternallinktemplate", true, Form::None, {}, kParsed,
         [](ZTNetworking& n, const Items&, Error*) { return has(n.getMAXAllowPerm()); }},
        {"getDocShareConfig", "perm1", "getsharedocconfig", true, Form::None, {}, kAnswerOnly,
         [](ZTNetworking& n, const Items&, Error* e) { return has(n.getDocShareConfig(e)); }},
        {"getFilePermission", "perm1", "list", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getFilePermission(i.file)); }},
        {"getFilePermission2", "perm2", "get", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getFilePermission2(i.file)); }},
        {"getFileOwnerInfo", "owner", "get", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getFileOwnerInfo(i.file)); }},
        {"getIsFileOwner", "owner", "check", true, Form::Indented, {"docid"}, kParsed,
         [](ZTNetworking& n, const Items& i, Error*) { return has(n.getIsFileOwner(i.file)); }},
        {"addFavoriteFile", "favorites", "add", true, Form::Compact, {"docid"}, kFavorite,
         [](ZTNetworking& n, const Items& i, Error* e) {
             n.addFavoriteFile(i.file, e);
             return false;
         }},
        {"deleteFavoriteFile", "favorites", "delete", true, Form::Compact, {"docid"}, kFavorite,
         [](ZTNetworking& n, const Items& i, Error* e) {
             // The file is new in this run and was not added to the favourites first. The success
             // column still expects the error to stay untouched.
             n.deleteFavoriteFile(i.file, e);
             return false;
         }},
        {"checkFileFavorite", "favorites", "check", true, Form::Compact, {"docids"}, kAnswerOnly,
         [](ZTNetworking& n, const Items& i, Error* e) { return has(n.checkFileFavorite({i.file}, e)); }},
    };
    return table;
}

// Put into the failure answer by the test and expected back by Err::Code, so both sides must use
// this one constant.
constexpr qint64 kRefusal = 403099;
// Names for the trace, in the order of Shape::outcome.
const char* const kScenario[] = {"success", "failure answer", "malformed body", "no answer"};

// Uses only non-fatal checks, so a mismatch is recorded and the run goes on to the request checks
// and the remaining calls.
void checkError(Err expected, const Error& got, const Error& sentinel) {
    switch (expected) {
    case Err::Untouched: EXPECT_EQ(got, sentinel) << got.toString().toStdString(); break;
    case Err::Null: EXPECT_TRUE(got.isNull()) << got.toString().toStdString(); break;
    case Err::Code:
        // Domain and code are checked together, since a number alone would not show that the error
        // came from the server's answer.
        EXPECT_EQ(got.domain(), ServerErrorDomain);
        EXPECT_EQ(got.code(), kRefusal);
        break;
    case Err::JSON:
        EXPECT_EQ(got.domain(), kJSONErrorDomain);
        EXPECT_EQ(got.code(), kJSONErrorCode);
        break;
    // Only the kind of error is checked, not its code, so a dropped connection and a 502 page both
    // fit.
    case Err::Transport: EXPECT_TRUE(zt::net::isNetError(got)) << got.toString().toStdString(); break;
    }
}

}  // namespace

// All rows run against one client and one fake server from the fixture. Each run sets up its
// items, arms at most one fault, makes the call and compares the outcome; the success run then
// also checks the request that was sent.
TEST_F(CallsTest, EveryCallSendsItsRequestAndAnswersInItsShape) {
    // Counts runs, not calls, so folder names do not repeat: the first call uses F1 to F4 and D1
    // to D4, the second starts at F5.
    int n = 0;
    for (const Call& call : callTable()) {
        // Counts down so that the success run, the one that carries out the change, comes last for
        // each call.
        for (int scenario = 3; scenario >= 0; --scenario) {
            // Lasts for one run and is added to each failure inside it, including those from
            // checkError, which would otherwise not show the row they belong to.
            SCOPED_TRACE(std::string(call.name) + " / " + call.shape.name + " / " + kScenario[scenario]);
            // Items of their own, since successful calls change them.
            Items items;
            const QString folderName = QStringLiteral("F%1").arg(++n);
            items.folder = addFolder(space, folderName);
            items.file = addFile(items.folder, "a.txt", "first");
            items.dest = addFolder(space, QStringLiteral("D%1").arg(n));
            // The revision is read before the update, so `rev` belongs to "first" while the file
            // now holds "second". Read afterwards, it would name the current revision and
            // restorFileVersion would have nothing older to go back to.
            server.withState([&](DocState& s) {
                items.rev = s.entry(items.file)->rev;
                s.updateFile(items.file, "second");
            });
            // Has to repeat the folder and file names used above. In the success run of the first
            // row it is "Alice/F4/a.txt".
            items.namePath = QStringLiteral("Alice/%1/a.txt").arg(folderName);

            switch (scenario) {
            case 1: {
                Fault f = Fault::error(kRefusal, "refused");
                f.times = 1;
                server.setFault(call.service, call.method, f);
                break;
            }
            // The body is not JSON and the status is an error too. The shapes show which of the
            // two a call reacts to, with a JSON error or a network error, and which calls take the
            // page as a result.
            case 2: {
                Fault f = Fault::malformed("<html>502 Bad Gateway</html>", 502);
                f.times = 1;
                server.setFault(call.service, call.method, f);
                break;
            }
            case 3: {
                Fault f = Fault::drop();
                f.times = 1;
                server.setFault(call.service, call.method, f);
                break;
            }
            // Scenario 0 arms no fault, so the server answers the call itself.
            default: break;
            }
            // Rows such as requestUserInfo and strAccountName use the same service and method, so
            // without this the checks below could read the request of an earlier run.
            server.clearLog();
            // Any non-null error would do, as long as no call produces the same one; otherwise
            // Untouched would prove nothing.
            const Error sentinel("sentinel", 77);
            Error error = sentinel;
            const bool returned = call.run(*networking, items, &error);
            // Done right after the call, so that a fault it did not use up cannot hit the next
            // run.
            server.clearFaults();

            const Expect& expect = call.shape.outcome[scenario];
            EXPECT_EQ(returned, expect.returned);
            checkError(expect.error, error, sentinel);

            const QList<LoggedRequest> sent = server.requests(call.service, call.method);
            // Fatal, because first() below needs a non-empty list; a failure here ends the whole
            // test, not just this run. It applies to the failing scenarios too, so a dropped
            // request must also have reached the log.
            ASSERT_FALSE(sent.isEmpty());
            // The request is examined once per call, in the success run.
            if (scenario != 0) continue;
            // If a call sends the same request more than once, only the first is examined.
            const LoggedRequest& r = sent.first();
            EXPECT_EQ(r.httpMethod, "POST");
            EXPECT_EQ(r.hasToken, call.token);
            if (call.token) {
                EXPECT_EQ(r.token, token);
            }
            switch (call.form) {
            case Form::None: EXPECT_TRUE(r.rawBody.isEmpty()) << r.rawBody.toStdString(); break;
            case Form::Compact: EXPECT_FALSE(r.rawBody.contains('\n')) << r.rawBody.toStdString(); break;
            case Form::Indented: EXPECT_TRUE(r.rawBody.contains('\n')) << r.rawBody.toStdString(); break;
            case Form::Multipart:
                // The match is exact: a space between the semicolon and "boundary" would fail.
                EXPECT_TRUE(r.header("Content-Type").startsWith("multipart/form-data;boundary="));
                // A multipart body closes with its boundary followed by two dashes. The check also
                // demands that nothing, not even a line break, comes after them.
                EXPECT_TRUE(r.rawBody.endsWith("--")) << r.rawBody.toStdString();
                break;
            }
            // An empty body and a multipart body are no JSON objects, so there are no keys to
            // read.
            if (call.form != Form::None && call.form != Form::Multipart) {
                QStringList keys = bodyOf(r).keys();
                keys.sort();
                // Compares the full list, so an extra key fails just as a missing one does. The
                // values are not compared.
                EXPECT_EQ(keys, call.keys);
            }
        }
    }
}
