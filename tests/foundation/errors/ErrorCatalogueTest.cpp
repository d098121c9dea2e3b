// The error catalogue against the real string tables (every factory's domain,
// code and texts), and its server-code lookups against small fixture tables.
#include "foundation/NSError+Message.h"
#include "platform/bundle/Bundle.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>

namespace {

using Factory = std::function<zt::Error()>;

// One row of the table: how to make an error and what it must contain. The same rows serve the
// Chinese and the English test.
struct Entry {
    const char* name;
    // A function rather than a finished error, because the texts are looked up when the error is
    // made. Each test sets its language first and then calls this.
    Factory make;
    qint64 code;
    QString description;  // null: no description entry
    QString suggestion;   // null: no suggestion entry
    // False for rows whose description is a bare code such as 0x01000001, which must read the same
    // in each language.
    bool localized = true;  // the description is a table text
};

// A null string, not merely an empty one: the tests use isNull() to decide whether the entry
// should exist at all.
const QString kNone;

// The literals hold Chinese text and typographic quotes, so they are decoded as UTF-8.
QString u(const char* text) { return QString::fromUtf8(text); }

// Every factory with the texts it shows in Simplified Chinese, the source
// language, where each text is its own key.
std::vector<Entry> catalogue() {
    // Texts shared by several rows are named once. In pathGone the path /a/b is already filled in,
    // matching the argument that the two path factories receive below.
    const QString offline = u("请检查网络状态后重试");
    const QString upload = u("无法执行上传操作");
    const QString download = u("无法执行下载操作");
    const QString pathGone = u("路径\"/a/b\"不存在，可能其所在路径发生变更");
    return {
        {"errorForNetDown", [] { return ErrorMessage::errorForNetDown(); }, 9999, u("您的客户端已离线，无法上传文档。"), offline},
        {"errorForNetBreak", [] { return ErrorMessage::errorForNetBreak(); }, 9999, u("您的客户端已离线。"), offline},
        {"errorForPermissionDeny", [] { return ErrorMessage::errorForPermissionDeny(); }, 9999, u("您对选中的文件没有修改权限"), kNone},
        {"errorForDownload", [] { return ErrorMessage::errorForDownload(); }, 9999, download, kNone},
        {"errorForNetDownWhenDownload", [] { return ErrorMessage::errorForNetDownWhenDownload(); }, 9999, u("您的客户端已离线，无法下载文档。"), offline},
        {"errorForVirtualPath", [] { return ErrorMessage::errorForVirtualPath(); }, 9999, u("文档创建失败。"), u("您不能在此位置上传文档")},
        {"errorForFileNameTooLong", [] { return ErrorMessage::errorForFileNameTooLong(); }, 9999, u("0x01000001"), kNone, false},
        {"errorForFileNameTooLongAlert", [] { return ErrorMessage::errorForFileNameTooLongAlert(); }, 9999, u("无法执行重命名操作"), u("文件名不能超过255个字符")},
        {"errorForFilePathTooLongLink", [] { return ErrorMessage::errorForFilePathTooLongLink(); }, 9999, u("打开SharedLink失败"), u("文件名或路径过长")},
        {"errorForFileNameTooLongLink", [] { return ErrorMessage::errorForFileNameTooLongLink(); }, 9999, u("打开SharedLink失败"), u("文件名过长")},
        {"errorForFilePathTooLong", [] { return ErrorMessage::errorForFilePathTooLong(); }, 9999, u("0x01000002"), kNone, false},
        {"errorForInvalidPath", [] { return ErrorMessage::errorForInvalidPath(); }, 9999, u("文档创建失败。"), u("目标文件夹不存在，可能其所在路径发生变更")},
        {"errorForDownloadInvalidPathName", [] { return ErrorMessage::errorForDownloadInvalidPathName(u("/a/b")); }, 9999, download, pathGone},
        {"errorForUploadInvalidPathName", [] { return ErrorMessage::errorForUploadInvalidPathName(u("/a/b")); }, 9999, upload, pathGone},
        {"errorForBadPermissionsName", [] { return ErrorMessage::errorForBadPermissionsName(u("资料")); }, 403002, upload, u("您对目标文件夹\"资料\"没有新建权限")},
        {"errorForInvalidName", [] { return ErrorMessage::errorForInvalidName(); }, 400012, upload, u("文档名称不能包含下列任何字符：\\ / : * ? \" < > |")},
        {"errorForDeleteBadPermissionsName", [] { return ErrorMessage::errorForDeleteBadPermissionsName(u("资料")); }, 403002, u("无法执行删除操作"), u("您对目标文件夹\"资料\"没有删除权限")},
        {"errorForDownloadBadPermissionsName", [] { return ErrorMessage::errorForDownloadBadPermissionsName(u("a.txt")); }, 403002, download, u("您对目标文件夹\"a.txt\"没有下载权限")},
        {"errorForAddFavoriteToVirtualEntry", [] { return ErrorMessage::errorForAddFavoriteToVirtualEntry(u("群组")); }, 9999, u("无法执行收藏操作，您对文件夹\"群组\"没有显示权限"), kNone},
        {"errorForDisableClient", [] { return ErrorMessage::errorForDisableClient(); }, 9999, u("管理员已禁止此类客户端登陆"), kNone},
        {"errorForDeleteFileOutbox", [] { return ErrorMessage::errorForDeleteFileOutbox(); }, 403155, u("无法执行删除操作，您没有对发送文件箱目录的操作权限。"), kNone},
        {"errorForRanameFileOutbox", [] { return ErrorMessage::errorForRanameFileOutbox(); }, 403155, u("无法执行重命名操作，您没有对发送文件箱目录的操作权限。"), kNone},
        {"errorForMoveFileOutbox", [] { return ErrorMessage::errorForMoveFileOutbox(); }, 403155, u("无法执行移动操作，您没有对发送文件箱目录的操作权限。"), kNone},
        {"errorForOperateUploadfileForbiden", [] { return ErrorMessage::errorForOperateUploadfileForbiden(); }, 9999, u("无法执行此操作，文件正在上传。"), kNone},
        {"errorForUploadUserFrozen", [] { return ErrorMessage::errorForUploadUserFrozen(); }, 403171, u("无法执行上传操作，您的账号已被冻结"), kNone},
        {"errorForUploadDocFrozen", [] { return ErrorMessage::errorForUploadDocFrozen(); }, 403172, u("无法执行上传操作，该文档已被冻结"), kNone},
        {"errorForRenameUserFrozen", [] { return ErrorMessage::errorForRenameUserFrozen(); }, 403171, u("无法执行重命名操作，您的账号已被冻结"), kNone},
        {"errorForRenameDocFrozen", [] { return ErrorMessage::errorForRenameDocFrozen(); }, 403172, u("无法执行重命名操作，该文档已冻结"), kNone},
        {"errorForRenameDocForbidden", [] { return ErrorMessage::errorForRenameDocForbidden(); }, 403172, u("无法执行重命名操作，操作的对象类型不正确"), kNone},
        {"errorForMoveUserFrozen", [] { return ErrorMessage::errorForMoveUserFrozen(); }, 403171, u("无法执行移动操作，您的账号已被冻结"), kNone},
        {"errorForMoveDocFrozen", [] { return ErrorMessage::errorForMoveDocFrozen(); }, 403172, u("无法执行移动操作，该文档已被冻结"), kNone},
        {"errorForCreateUserFrozen", [] { return ErrorMessage::errorForCreateUserFrozen(); }, 403171, u("无法执行新建操作，您的账号已被冻结"), kNone},
        {"errorForCreateDocFrozen", [] { return ErrorMessage::errorForCreateDocFrozen(); }, 403172, u("无法执行新建操作，该文档已被冻结"), kNone},
        {"errorForLockRestoreFile", [] { return ErrorMessage::errorForLockRestoreFile(u("李四")); }, 403031, u("无法执行还原操作，当前文件已被 李四 锁定"), kNone},
        {"errorForLockRenameFile", [] { return ErrorMessage::errorForLockRenameFile(u("a.doc"), u("李四")); }, 403031, u("无法执行重命名操作，文件 “<a.doc>” 已被 <李四> 锁定"), kNone},
        {"errorForLockRemoveFile", [] { return ErrorMessage::errorForLockRemoveFile(u("a.doc"), u("李四")); }, 403031, u("无法执行删除操作，文件 “<a.doc>” 已被 <李四> 锁定"), kNone},
        {"errorForLockMoveFile", [] { return ErrorMessage::errorForLockMoveFile(u("a.doc"), u("李四")); }, 403176, u("无法执行移动操作，文件 “<a.doc>” 已被 <李四> 锁定"), kNone},
        {"errForRenameFileTypeForbidden", [] { return ErrorMessage::errForRenameFileTypeForbidden(u("a.exe")); }, 403182, u("重命名失败，文件 “a.exe” 的格式已被管理员禁用"), kNone},
        {"errForUploadDocTypeBanned", [] { return ErrorMessage::errForUploadDocTypeBanned(u("a.exe")); }, 403181, upload, u("文件 “a.exe” 的格式已被禁止上传")},
        {"errorForUploadDocSizeLimit", [] { return ErrorMessage::errorForUploadDocSizeLimit(u("big.iso"), u("4GB")); }, 403070, upload, u("文件 “big.iso” 已大于4GB文件大小的限制")},
        {"errorForUserNotAuthenticateUpload", [] { return ErrorMessage::errorForUserNotAuthenticateUpload(); }, 403179, u("您未完成实名认证，无法执行上传操作。"), kNone},
        {"errForCreateDocNotAuthenticateUpload", [] { return ErrorMessage::errForCreateDocNotAuthenticateUpload(); }, 403180, u("该文档的创建者未完成实名认证，无法在其文档下执行上传操作。"), kNone},
        {"errorForUserNotAuthenticateRename", [] { return ErrorMessage::errorForUserNotAuthenticateRename(); }, 403179, u("您未完成实名认证，无法执行重名操作。"), kNone},
        {"errorForCreateDocNotAuthenticateRename", [] { return ErrorMessage::errorForCreateDocNotAuthenticateRename(); }, 403180, u("该文档的创建者未完成实名认证，无法在其文档下执行重命名操作。"), kNone},
        {"errorForUserNotAuthenticateCreate", [] { return ErrorMessage::errorForUserNotAuthenticateCreate(); }, 403179, u("您未完成实名认证，无法执行新建操作。"), kNone},
        {"errorForCreateDocNotAuthenticateCreate", [] { return ErrorMessage::errorForCreateDocNotAuthenticateCreate(); }, 403180, u("该文档的创建者未完成实名认证，无法在其文档下执行新建操作。"), kNone},
        {"errForUserNotAuthenticateMove", [] { return ErrorMessage::errForUserNotAuthenticateMove(); }, 403179, u("您未完成实名认证，无法执行移动操作。"), kNone},
        {"errorForCreateDocNotAuthenticateMove", [] { return ErrorMessage::errorForCreateDocNotAuthenticateMove(); }, 403180, u("该文档的创建者未完成实名认证，无法在其文档下执行移动操作。"), kNone},
    };
}

class ErrorCatalogue : public ::testing::Test {
protected:
    // The texts below are the Simplified Chinese ones, so the result must not depend on the
    // language of the machine running the tests.
    void SetUp() override { zt::bundle::setPreferredLanguage(QStringLiteral("zh-Hans")); }
    // The language is kept outside the fixture and would carry over into later tests, so it is
    // replaced after each one.
    void TearDown() override { zt::bundle::setPreferredLanguage(QString()); }
};

TEST_F(ErrorCatalogue, EveryFactoryInTheSourceLanguage) {
    for (const Entry& e : catalogue()) {
        SCOPED_TRACE(e.name);
        const zt::Error error = e.make();
        EXPECT_EQ(error.domain(), zt::kPOSIXErrorDomain);
        EXPECT_EQ(error.code(), e.code);
        const QVariantMap& info = error.userInfo();
        EXPECT_EQ(info.value(zt::kLocalizedDescriptionKey).toString(), e.description);
        // Presence is tested on its own, because a missing entry and an empty one both compare
        // equal to an empty string. For errorForDownload, which has no suggestion, the key itself
        // must be absent.
        EXPECT_EQ(info.contains(zt::kLocalizedRecoverySuggestionKey), !e.suggestion.isNull());
        EXPECT_EQ(info.value(zt::kLocalizedRecoverySuggestionKey).toString(), e.suggestion);
        // With the description always expected, this allows one entry, or two with a suggestion,
        // and catches any further entry that the checks above would not notice.
        EXPECT_EQ(info.size(), e.suggestion.isNull() ? 1 : 2);
    }
}

TEST_F(ErrorCatalogue, EveryTextIsTranslatedToEnglish) {
    // Replaces the language chosen in SetUp. It has to come before make() is called, since that is
    // where the texts are looked up.
    zt::bundle::setPreferredLanguage(QStringLiteral("en"));
    for (const Entry& e : catalogue()) {
        SCOPED_TRACE(e.name);
        const zt::Error error = e.make();
        EXPECT_EQ(error.code(), e.code);
        if (e.localized) {
            // A key with no translation shows as itself, and here the keys are the Chinese texts.
            // A result equal to the Chinese one therefore means that the English table lacks the
            // entry, so inequality is enough and the wording need not be repeated.
            EXPECT_NE(error.localizedDescription(), e.description);
        } else {
            // A code text has nothing to translate and must come out unchanged.
            EXPECT_EQ(error.localizedDescription(), e.description);
        }
        if (!e.suggestion.isNull()) {
            EXPECT_NE(error.localizedRecoverySuggestion(), e.suggestion);
        }
    }
    // One full sentence is checked as well, to show that the arguments reach their places in the
    // translation: "a.doc" between the quotes and "bob" at the end, without the angle brackets of
    // the Chinese text.
    EXPECT_EQ(ErrorMessage::errorForLockRenameFile(u("a.doc"), u("bob")).localizedDescription(),
              u("Cannot rename: the file “a.doc” is locked by bob."));
}

// Errors that stand for a plain system code carry the number and nothing else. Code that shows
// them must not expect a description from the catalogue.
TEST_F(ErrorCatalogue, PosixCodesCarryNoTexts) {
    const struct {
        const char* name;
        zt::Error error;
        qint64 code;
    } cases[] = {
        {"errorForForbiden", ErrorMessage::errorForForbiden(), EPERM},
        {"errorForOperationCancel", ErrorMessage::errorForOperationCancel(), ECANCELED},
        {"errorWithPOSIXCode 2", ErrorMessage::errorWithPOSIXCode(2), ENOENT},
        {"errorWithPOSIXCode ENOTSUP", ErrorMessage::errorWithPOSIXCode(ENOTSUP), ENOTSUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.domain(), zt::kPOSIXErrorDomain);
        EXPECT_EQ(c.error.code(), c.code);
        // Not even an empty description may be present, because the whole map has to be empty.
        EXPECT_TRUE(c.error.userInfo().isEmpty());
    }
}

TEST_F(ErrorCatalogue, ArgumentsAreNotExpandedAgain) {
    // Both arguments look like format directives. If the places were filled one after another, the
    // %@ inside the file name would take the user name; if the result were formatted again, %d
    // would read an argument that does not exist.
    const zt::Error error = ErrorMessage::errorForLockRenameFile(u("x%@y%d.txt"), u("%@"));
    EXPECT_EQ(error.localizedDescription(), u("无法执行重命名操作，文件 “<x%@y%d.txt>” 已被 <%@> 锁定"));
    // The doubled percent sign must stay doubled. A second formatting pass would turn "/%@/%%"
    // into a path ending in a single percent sign.
    EXPECT_EQ(ErrorMessage::errorForUploadInvalidPathName(u("/%@/%%")).localizedRecoverySuggestion(),
              u("路径\"/%@/%%\"不存在，可能其所在路径发生变更"));
}

// Small string tables in a folder of their own.
class ServerCodeLookup : public ErrorCatalogue {
protected:
    // Holds the tables for one test and is deleted with the fixture, after TearDown has pointed
    // the variable elsewhere.
    QTemporaryDir dir;
    QByteArray savedResources;

    void SetUp() override {
        // The base class chooses zh-Hans, the language whose folder writeTable fills. Without this
        // call the lookup could go to another folder and miss the tables.
        ErrorCatalogue::SetUp();
        // The entries cover the possible outcomes: 1001 has a text, 1002 repeats its own code,
        // which does not count as a message, and -7 shows that negative codes work as keys.
        writeTable(QStringLiteral("Messages"), {{"1001", "messages-1001"}, {"1002", "1002"}, {"-7", "messages-minus-7"}});
        // 1002 and 1003 have a text here for when the first table gives none. 1005 repeats its own
        // code, so neither table has a message for it. 1004 is left out of both.
        writeTable(QStringLiteral("BackUpMessages"), {{"1002", "backup-1002"}, {"1003", "backup-1003"}, {"1005", "1005"}});
        // A trap for CodeTextErrorsAreNotLookedUp: if that code were ever looked up, this text
        // would appear in its place.
        writeTable(QStringLiteral("Localizable"), {{"0x01000001", "looked up"}});
        // Read before the next line overwrites it, so that TearDown can put the old folder back.
        savedResources = qgetenv("ZT_RESOURCES_DIR");
        qputenv("ZT_RESOURCES_DIR", QFile::encodeName(dir.path()));
    }
    void TearDown() override {
        // Restored before the base class part, the reverse of the order in SetUp. Otherwise later
        // tests would look for their texts in a folder that has been deleted.
        qputenv("ZT_RESOURCES_DIR", savedResources);
        ErrorCatalogue::TearDown();
    }
    // Writes one table as a JSON object of key and text. "Messages", for instance, becomes
    // strings/zh-Hans/Messages.json under the temporary folder.
    void writeTable(const QString& table, const std::vector<std::pair<const char*, const char*>>& entries) {
        QJsonObject object;
        for (const auto& [k, v] : entries) object.insert(u(k), u(v));
        // Succeeds when the folder already exists, so it can run again for each table.
        QDir().mkpath(dir.filePath(QStringLiteral("strings/zh-Hans")));
        QFile f(dir.filePath(QStringLiteral("strings/zh-Hans/%1.json").arg(table)));
        // A fatal assertion returns from the function it stands in, which is why this helper
        // returns void. The file is flushed and closed when f goes out of scope.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(object).toJson());
    }
};

TEST_F(ServerCodeLookup, ErrorListMapsCodesThroughBothTables) {
    // Carries a second entry beside the description, to show what happens to additional data when
    // an error is mapped.
    QVariantMap info{{zt::kLocalizedDescriptionKey, u("server text")}, {u("lockUser"), u("bob")}};
    const struct {
        qint64 code;
        const char* message;  // nullptr: the given error comes back unchanged
    } cases[] = {
        {1001, "messages-1001"},
        {1002, "backup-1002"},  // a "Messages" entry equal to the code text falls through
        {1003, "backup-1003"},
        {-7, "messages-minus-7"},
        {1004, nullptr},
        {1005, nullptr},  // a "BackUpMessages" entry equal to the code text is no message
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const zt::Error given(ServerErrorDomain, c.code, info);
        const zt::Error mapped = ErrorMessage::errorForErrorList(given);
        // Code 1004 is in neither table and 1005 has only its own number, so the error must come
        // back whole, with "server text" and lockUser still in it.
        if (!c.message) {
            EXPECT_EQ(mapped, given);
            continue;
        }
        EXPECT_EQ(mapped.domain(), ServerErrorDomain);
        EXPECT_EQ(mapped.code(), c.code);
        // The map is replaced, not merged: for 1001 it holds "messages-1001" as the description
        // and nothing more. A caller that needs lockUser has to read it from the original error
        // before mapping.
        EXPECT_EQ(mapped.userInfo(), (QVariantMap{{zt::kLocalizedDescriptionKey, u(c.message)}}));
    }
    // A POSIX-domain error with a server code is mapped into the server domain.
    EXPECT_EQ(ErrorMessage::errorForErrorList(zt::Error(zt::kPOSIXErrorDomain, 1001)).domain(), ServerErrorDomain);
}

// Uses the same tables in the same order as errorForErrorList, but takes the code as text and puts
// the result in the suggestion. With no message found, as for "1004", the code itself is shown, so
// the suggestion is not left empty.
TEST_F(ServerCodeLookup, DownloadSuggestionFallsBackToTheCodeText) {
    const struct {
        const char* code;
        const char* suggestion;
    } cases[] = {
        {"1001", "messages-1001"},
        {"1002", "backup-1002"},
        {"1003", "backup-1003"},
        {"1004", "1004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const zt::Error error = ErrorMessage::errorForDownload(u(c.code));
        EXPECT_EQ(error.domain(), zt::kPOSIXErrorDomain);
        // The code passed in affects the suggestion alone. The error keeps the general code 9999,
        // so callers cannot read the server's code back from it.
        EXPECT_EQ(error.code(), 9999);
        // The fixture has no entry for it: the key shows.
        EXPECT_EQ(error.localizedDescription(), u("无法执行下载操作"));
        EXPECT_EQ(error.localizedRecoverySuggestion(), u(c.suggestion));
    }
}

TEST_F(ServerCodeLookup, CodeTextErrorsAreNotLookedUp) {
    // The fixture's Localizable table does have an entry for this key, "looked up". Getting the
    // bare code shows that the factory does not consult the table.
    EXPECT_EQ(ErrorMessage::errorForFileNameTooLong().localizedDescription(), u("0x01000001"));
    EXPECT_EQ(ErrorMessage::errorForFilePathTooLong().localizedDescription(), u("0x01000002"));
    // Missing tables show the keys.
    EXPECT_EQ(ErrorMessage::errForUserNotAuthenticateMove().localizedDescription(),
              u("您未完成实名认证，无法执行移动操作。"));
}

}  // namespace
