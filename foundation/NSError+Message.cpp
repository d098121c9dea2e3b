/*
 * Builds catalogue errors in up to three steps: a source text is looked up in a string table, its
 * placeholders are filled where it has them, and make() stores the results with a code. The lookup
 * has to come first because the tables are keyed by the unfilled text. Factories for plain errno
 * values skip all this and call zt::Error::posix. Two functions start from a server code instead
 * and search "Messages", then "BackUpMessages", for its text. The only shared state is the
 * constant texts.
 */
#include "foundation/NSError+Message.h"

#include "platform/bundle/Bundle.h"

#include <QStringList>
#include <QVariantMap>

#include <cerrno>

namespace {

// Table names for the lookups below. The helper chosen, text() or errorText(), decides the table,
// so an entry moved to another table needs its factory changed too, or the key itself is shown.
const QString kZTErrorTable = QStringLiteral("ZTError");
const QString kMessagesTable = QStringLiteral("Messages");
const QString kBackUpMessagesTable = QStringLiteral("BackUpMessages");

// A text of the default table.
QString text(const QString& key) {
    return zt::bundle::localizedString(key);
}

// A text of the "ZTError" table.
QString errorText(const QString& key) {
    return zt::bundle::localizedString(key, kZTErrorTable);
}

// Arguments replace the "%@" marks in list order, so the order inside the braces at each call must
// follow the wording of the pattern.
QString filled(const QString& pattern, const QStringList& args) {
    return zt::bundle::format(pattern, args);
}

// A POSIX-domain error; a null text leaves its entry out.
zt::Error make(qint64 code, const QString& description, const QString& suggestion = QString()) {
    // The test is isNull, not isEmpty: a null QString means "no such text", while an empty but
    // non-null one would still be stored as an entry.
    QVariantMap info;
    if (!description.isNull()) info.insert(zt::kLocalizedDescriptionKey, description);
    if (!suggestion.isNull()) info.insert(zt::kLocalizedRecoverySuggestionKey, suggestion);
    return zt::Error(zt::kPOSIXErrorDomain, code, info);
}

// The message of a server code in "Messages", or none (null) when the table
// has no entry (the lookup gives the code text back).
QString messagesEntry(const QString& codeText) {
    // The code text is both key and fallback, so getting "403002" back for "403002" means that
    // there is no entry. Callers test the result with isNull, which is why the miss returns a
    // default QString.
    const QString message = zt::bundle::localizedString(codeText, kMessagesTable);
    if (message.isEmpty() || message == codeText) return QString();
    return message;
}

// Texts used by several factories. They are lookup keys as well as fallback wording, so editing
// one here breaks its match with the table entry until the table is edited too.
const QString kOffline = QStringLiteral("请检查网络状态后重试");
const QString kCannotUpload = QStringLiteral("无法执行上传操作");
const QString kCannotDownload = QStringLiteral("无法执行下载操作");
const QString kCannotDelete = QStringLiteral("无法执行删除操作");
const QString kCreateFailed = QStringLiteral("文档创建失败。");
const QString kSharedLinkFailed = QStringLiteral("打开SharedLink失败");
// Looked up with the "%@" still in it; the path goes in afterwards.
const QString kPathGone = QStringLiteral("路径\"%@\"不存在，可能其所在路径发生变更");

}  // namespace

// This factory and the next two bypass make(), so their code is an errno value and not one of the
// catalogue codes.
zt::Error ErrorMessage::errorForForbiden() { return zt::Error::posix(EPERM); }

zt::Error ErrorMessage::errorForOperationCancel() { return zt::Error::posix(ECANCELED); }

zt::Error ErrorMessage::errorWithPOSIXCode(int code) { return zt::Error::posix(code); }

// The offline errors share the code and the suggestion; just the description tells them apart, so
// a caller can't distinguish them by code.
zt::Error ErrorMessage::errorForNetDown() {
    return make(kErrorCodeClient, text(QStringLiteral("您的客户端已离线，无法上传文档。")), text(kOffline));
}

zt::Error ErrorMessage::errorForNetBreak() {
    return make(kErrorCodeClient, text(QStringLiteral("您的客户端已离线。")), text(kOffline));
}

zt::Error ErrorMessage::errorForPermissionDeny() {
    // With no third argument the suggestion stays null and make() leaves its key out, so readers
    // of this error must cope with a missing suggestion.
    return make(kErrorCodeClient, text(QStringLiteral("您对选中的文件没有修改权限")));
}

zt::Error ErrorMessage::errorForDownload() { return make(kErrorCodeClient, text(kCannotDownload)); }

zt::Error ErrorMessage::errorForDownload(const QString& serverCode) {
    QString message = messagesEntry(serverCode);
    // This second lookup has no miss test: a code found in neither table comes back as its own
    // text, so the suggestion then shows the bare code, such as "403999".
    if (message.isNull()) message = zt::bundle::localizedString(serverCode, kBackUpMessagesTable);
    return make(kErrorCodeClient, text(kCannotDownload), message);
}

zt::Error ErrorMessage::errorForNetDownWhenDownload() {
    return make(kErrorCodeClient, text(QStringLiteral("您的客户端已离线，无法下载文档。")), text(kOffline));
}

zt::Error ErrorMessage::errorForVirtualPath() {
    return make(kErrorCodeClient, text(kCreateFailed), text(QStringLiteral("您不能在此位置上传文档")));
}

zt::Error ErrorMessage::errorForFileNameTooLong() {
    // Passed straight to make() without text(), so no string table can change it and code
    // comparing the description sees exactly this value.
    return make(kErrorCodeClient, QStringLiteral("0x01000001"));
}

zt::Error ErrorMessage::errorForFileNameTooLongAlert() {
    // Both texts come from "ZTError" here, unlike the neighbouring factories that use the default
    // table.
    return make(kErrorCodeClient, errorText(QStringLiteral("无法执行重命名操作")),
                errorText(QStringLiteral("文件名不能超过255个字符")));
}

zt::Error ErrorMessage::errorForFilePathTooLongLink() {
    // kSharedLinkFailed is looked up through errorText() in both link factories, so its entry
    // belongs in "ZTError" and not in the default table.
    return make(kErrorCodeClient, errorText(kSharedLinkFailed), errorText(QStringLiteral("文件名或路径过长")));
}

zt::Error ErrorMessage::errorForFileNameTooLongLink() {
    return make(kErrorCodeClient, errorText(kSharedLinkFailed), errorText(QStringLiteral("文件名过长")));
}

zt::Error ErrorMessage::errorForFilePathTooLong() {
    return make(kErrorCodeClient, QStringLiteral("0x01000002"));
}

zt::Error ErrorMessage::errorForInvalidPath() {
    return make(kErrorCodeClient, text(kCreateFailed),
                text(QStringLiteral("目标文件夹不存在，可能其所在路径发生变更")));
}

zt::Error ErrorMessage::errorForDownloadInvalidPathName(const QString& path) {
    // Path "/a/b" yields the suggestion 路径"/a/b"不存在，可能其所在路径发生变更 when the table has no entry of its
    // own. The upload variant differs in the description alone.
    return make(kErrorCodeClient, text(kCannotDownload), filled(text(kPathGone), {path}));
}

zt::Error ErrorMessage::errorForUploadInvalidPathName(const QString& path) {
    return make(kErrorCodeClient, text(kCannotUpload), filled(text(kPathGone), {path}));
}

zt::Error ErrorMessage::errorForAddFavoriteToVirtualEntry(const QString& folderName) {
    // The folder name goes into the description itself, and there is no suggestion.
    return make(kErrorCodeClient,
                filled(text(QStringLiteral("无法执行收藏操作，您对文件夹\"%@\"没有显示权限")), {folderName}));
}

zt::Error ErrorMessage::errorForDisableClient() {
    return make(kErrorCodeClient, text(QStringLiteral("管理员已禁止此类客户端登陆")));
}

zt::Error ErrorMessage::errorForOperateUploadfileForbiden() {
    return make(kErrorCodeClient, text(QStringLiteral("无法执行此操作，文件正在上传。")));
}

zt::Error ErrorMessage::errorForBadPermissionsName(const QString& folderName) {
    // The description names the refused operation and the suggestion names the folder. The delete
    // and download variants follow the same split under the same code, so the operation can be
    // told from the description but not from the code.
    return make(kErrorCodeNoRight, text(kCannotUpload),
                filled(text(QStringLiteral("您对目标文件夹\"%@\"没有新建权限")), {folderName}));
}

zt::Error ErrorMessage::errorForInvalidName() {
    // Shown as it stands, not used as a format.
    return make(kErrorCodeInvalidName, text(kCannotUpload),
                text(QStringLiteral("文档名称不能包含下列任何字符：\\ / : * ? \" < > |")));
}

zt::Error ErrorMessage::errorForDeleteBadPermissionsName(const QString& folderName) {
    return make(kErrorCodeNoRight, text(kCannotDelete),
                filled(text(QStringLiteral("您对目标文件夹\"%@\"没有删除权限")), {folderName}));
}

zt::Error ErrorMessage::errorForDownloadBadPermissionsName(const QString& name) {
    return make(kErrorCodeNoRight, text(kCannotDownload),
                filled(text(QStringLiteral("您对目标文件夹\"%@\"没有下载权限")), {name}));
}

zt::Error ErrorMessage::errorForDeleteFileOutbox() {
    // The outbox factories share one code and carry the operation in a single default-table
    // sentence, without a suggestion.
    return make(kErrorCodeOutbox, text(QStringLiteral("无法执行删除操作，您没有对发送文件箱目录的操作权限。")));
}

zt::Error ErrorMessage::errorForRanameFileOutbox() {
    return make(kErrorCodeOutbox, text(QStringLiteral("无法执行重命名操作，您没有对发送文件箱目录的操作权限。")));
}

zt::Error ErrorMessage::errorForMoveFileOutbox() {
    return make(kErrorCodeOutbox, text(QStringLiteral("无法执行移动操作，您没有对发送文件箱目录的操作权限。")));
}

zt::Error ErrorMessage::errorForUploadUserFrozen() {
    // In the frozen group the code says who is frozen, account or document, and the description
    // says which operation was refused. A new operation needs one factory for each of the two
    // codes.
    return make(kErrorCodeUserFrozen, text(QStringLiteral("无法执行上传操作，您的账号已被冻结")));
}

zt::Error ErrorMessage::errorForUploadDocFrozen() {
    return make(kErrorCodeDocFrozen, text(QStringLiteral("无法执行上传操作，该文档已被冻结")));
}

zt::Error ErrorMessage::errorForRenameUserFrozen() {
    return make(kErrorCodeUserFrozen, text(QStringLiteral("无法执行重命名操作，您的账号已被冻结")));
}

zt::Error ErrorMessage::errorForRenameDocFrozen() {
    return make(kErrorCodeDocFrozen, text(QStringLiteral("无法执行重命名操作，该文档已冻结")));
}

zt::Error ErrorMessage::errorForRenameDocForbidden() {
    // Shares the code of a frozen document although the text speaks of a wrong object type, so
    // callers that branch on this code receive both cases.
    return make(kErrorCodeDocFrozen, text(QStringLiteral("无法执行重命名操作，操作的对象类型不正确")));
}

zt::Error ErrorMessage::errorForMoveUserFrozen() {
    return make(kErrorCodeUserFrozen, text(QStringLiteral("无法执行移动操作，您的账号已被冻结")));
}

zt::Error ErrorMessage::errorForMoveDocFrozen() {
    return make(kErrorCodeDocFrozen, text(QStringLiteral("无法执行移动操作，该文档已被冻结")));
}

zt::Error ErrorMessage::errorForCreateUserFrozen() {
    return make(kErrorCodeUserFrozen, text(QStringLiteral("无法执行新建操作，您的账号已被冻结")));
}

zt::Error ErrorMessage::errorForCreateDocFrozen() {
    return make(kErrorCodeDocFrozen, text(QStringLiteral("无法执行新建操作，该文档已被冻结")));
}

zt::Error ErrorMessage::errorForLockRestoreFile(const QString& lockUser) {
    // This pattern has one mark, for the locking user; the other lock factories have two and take
    // the file name first.
    return make(kErrorCodeLocked,
                filled(errorText(QStringLiteral("无法执行还原操作，当前文件已被 %@ 锁定")), {lockUser}));
}

zt::Error ErrorMessage::errorForLockRenameFile(const QString& fileName, const QString& lockUser) {
    // For "a.txt" locked by "u1" the untranslated text reads 无法执行重命名操作，文件 “<a.txt>” 已被 <u1> 锁定.
    // Swapping the two arguments would still compile, since both are QString.
    return make(kErrorCodeLocked, filled(errorText(QStringLiteral("无法执行重命名操作，文件 “<%@>” 已被 <%@> 锁定")),
                                         {fileName, lockUser}));
}

zt::Error ErrorMessage::errorForLockRemoveFile(const QString& fileName, const QString& lockUser) {
    return make(kErrorCodeLocked, filled(errorText(QStringLiteral("无法执行删除操作，文件 “<%@>” 已被 <%@> 锁定")),
                                         {fileName, lockUser}));
}

zt::Error ErrorMessage::errorForLockMoveFile(const QString& fileName, const QString& lockUser) {
    // Moving has its own code, so a test for kErrorCodeLocked alone misses this lock error.
    return make(kErrorCodeLockedMove,
                filled(errorText(QStringLiteral("无法执行移动操作，文件 “<%@>” 已被 <%@> 锁定")),
                       {fileName, lockUser}));
}

zt::Error ErrorMessage::errForRenameFileTypeForbidden(const QString& fileName) {
    return make(kErrorCodeRenameTypeBanned,
                filled(errorText(QStringLiteral("重命名失败，文件 “%@” 的格式已被管理员禁用")), {fileName}));
}

zt::Error ErrorMessage::errForUploadDocTypeBanned(const QString& fileName) {
    // The two texts come from different tables: the shared description from the default one, the
    // suggestion from "ZTError".
    return make(kErrorCodeUploadTypeBanned, text(kCannotUpload),
                filled(errorText(QStringLiteral("文件 “%@” 的格式已被禁止上传")), {fileName}));
}

zt::Error ErrorMessage::errorForUploadDocSizeLimit(const QString& fileName, const QString& sizeLimit) {
    // The limit arrives as finished text and is inserted as given: "a.mp4" and "2GB" give 文件
    // “a.mp4” 已大于2GB文件大小的限制. Any unit or rounding is therefore the caller's choice.
    return make(kErrorCodeSizeLimit, text(kCannotUpload),
                filled(errorText(QStringLiteral("文件 “%@” 已大于%@文件大小的限制")), {fileName, sizeLimit}));
}

zt::Error ErrorMessage::errorForUserNotAuthenticateUpload() {
    // The authentication group reads "ZTError" and pairs two codes per operation: one when the
    // user lacks authentication, one when the document's creator does.
    return make(kErrorCodeUserNotAuthenticated, errorText(QStringLiteral("您未完成实名认证，无法执行上传操作。")));
}

zt::Error ErrorMessage::errForCreateDocNotAuthenticateUpload() {
    return make(kErrorCodeCreatorNotAuthenticated,
                errorText(QStringLiteral("该文档的创建者未完成实名认证，无法在其文档下执行上传操作。")));
}

zt::Error ErrorMessage::errorForUserNotAuthenticateRename() {
    return make(kErrorCodeUserNotAuthenticated, errorText(QStringLiteral("您未完成实名认证，无法执行重名操作。")));
}

zt::Error ErrorMessage::errorForCreateDocNotAuthenticateRename() {
    return make(kErrorCodeCreatorNotAuthenticated,
                errorText(QStringLiteral("该文档的创建者未完成实名认证，无法在其文档下执行重命名操作。")));
}

zt::Error ErrorMessage::errorForUserNotAuthenticateCreate() {
    return make(kErrorCodeUserNotAuthenticated, errorText(QStringLiteral("您未完成实名认证，无法执行新建操作。")));
}

zt::Error ErrorMessage::errorForCreateDocNotAuthenticateCreate() {
    return make(kErrorCodeCreatorNotAuthenticated,
                errorText(QStringLiteral("该文档的创建者未完成实名认证，无法在其文档下执行新建操作。")));
}

zt::Error ErrorMessage::errForUserNotAuthenticateMove() {
    return make(kErrorCodeUserNotAuthenticated, errorText(QStringLiteral("您未完成实名认证，无法执行移动操作。")));
}

zt::Error ErrorMessage::errorForCreateDocNotAuthenticateMove() {
    return make(kErrorCodeCreatorNotAuthenticated,
                errorText(QStringLiteral("该文档的创建者未完成实名认证，无法在其文档下执行移动操作。")));
}

zt::Error ErrorMessage::errorForErrorList(const zt::Error& error) {
    // Plain decimal digits without grouping, because this text must equal the table key: code
    // 403171 looks up "403171".
    const QString codeText = QString::number(error.code());
    QString message = messagesEntry(codeText);
    if (message.isNull()) {
        message = zt::bundle::localizedString(codeText, kBackUpMessagesTable);
        // Same miss test as in messagesEntry(). Returning the given error keeps its domain and
        // user info, so callers may pass any error and can't assume ServerErrorDomain in the
        // result.
        if (message.isEmpty() || message == codeText) return error;
    }
    QVariantMap info;
    info.insert(zt::kLocalizedDescriptionKey, message);
    // The code is carried over, so callers can still branch on it; the old domain and user info
    // are not.
    return zt::Error(ServerErrorDomain, error.code(), info);
}
