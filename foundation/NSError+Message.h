#pragma once
// The error catalogue: one factory per failure the user can meet. Every
// factory makes a zt::Error in the POSIX domain (also for the client-side code
// 9999 and the server's six-digit codes) with its localized texts under
// zt::kLocalizedDescriptionKey / zt::kLocalizedRecoverySuggestionKey; only
// errorForErrorList() makes ServerErrorDomain errors.
//
// Texts are looked up by their Simplified Chinese source text in the default
// string table ("Localizable") or in "ZTError"; a missing entry shows the key.
// Texts with arguments are filled with zt::bundle::format, so an argument
// (a file name holding "%@", say) is never expanded again.

#include "platform/core/Error.h"

#include <QString>

// Domain of errors made from server answers; the REST client uses it too.
inline const QString ServerErrorDomain = QStringLiteral("ZTServerErrorDomain");

// Codes of the catalogue.
enum ErrorMessageCode : qint64 {
    kErrorCodeClient = 9999,              // a condition found by the client
    kErrorCodeNoRight = 403002,           // no right on the folder
    kErrorCodeInvalidName = 400012,       // forbidden character in a name
    kErrorCodeLocked = 403031,            // locked file
    kErrorCodeLockedMove = 403176,        // locked file, move
    kErrorCodeSizeLimit = 403070,         // upload over the size limit
    kErrorCodeOutbox = 403155,            // outbox folder
    kErrorCodeUserFrozen = 403171,        // account frozen
    kErrorCodeDocFrozen = 403172,         // document frozen or wrong object type
    kErrorCodeUserNotAuthenticated = 403179,     // real-name authentication missing
    kErrorCodeCreatorNotAuthenticated = 403180,  // the creator's authentication missing
    kErrorCodeUploadTypeBanned = 403181,  // banned format, upload
    kErrorCodeRenameTypeBanned = 403182,  // banned format, rename
};

class ErrorMessage {
public:
    // POSIX codes.
    static zt::Error errorForForbiden();         // EPERM, no texts
    static zt::Error errorForOperationCancel();  // ECANCELED, no texts
    static zt::Error errorWithPOSIXCode(int code);  // that code, no texts

    // Offline and generic client conditions (9999).
    static zt::Error errorForNetDown();
    static zt::Error errorForNetBreak();
    static zt::Error errorForPermissionDeny();
    static zt::Error errorForDownload();
    // serverCode: the server's error code as decimal text; its message (from
    // "Messages", else "BackUpMessages") becomes the suggestion.
    static zt::Error errorForDownload(const QString& serverCode);
    static zt::Error errorForNetDownWhenDownload();
    static zt::Error errorForVirtualPath();
    static zt::Error errorForFileNameTooLong();  // description "0x01000001", not localized
    static zt::Error errorForFileNameTooLongAlert();
    static zt::Error errorForFilePathTooLongLink();
    static zt::Error errorForFileNameTooLongLink();
    static zt::Error errorForFilePathTooLong();  // description "0x01000002", not localized
    static zt::Error errorForInvalidPath();
    static zt::Error errorForDownloadInvalidPathName(const QString& path);
    static zt::Error errorForUploadInvalidPathName(const QString& path);
    static zt::Error errorForAddFavoriteToVirtualEntry(const QString& folderName);
    static zt::Error errorForDisableClient();
    static zt::Error errorForOperateUploadfileForbiden();

    // Rights and names.
    static zt::Error errorForBadPermissionsName(const QString& folderName);
    static zt::Error errorForInvalidName();
    static zt::Error errorForDeleteBadPermissionsName(const QString& folderName);
    static zt::Error errorForDownloadBadPermissionsName(const QString& name);

    // Outbox folder.
    static zt::Error errorForDeleteFileOutbox();
    static zt::Error errorForRanameFileOutbox();
    static zt::Error errorForMoveFileOutbox();

    // Frozen account or document.
    static zt::Error errorForUploadUserFrozen();
    static zt::Error errorForUploadDocFrozen();
    static zt::Error errorForRenameUserFrozen();
    static zt::Error errorForRenameDocFrozen();
    static zt::Error errorForRenameDocForbidden();
    static zt::Error errorForMoveUserFrozen();
    static zt::Error errorForMoveDocFrozen();
    static zt::Error errorForCreateUserFrozen();
    static zt::Error errorForCreateDocFrozen();

    // Locked files.
    static zt::Error errorForLockRestoreFile(const QString& lockUser);
    static zt::Error errorForLockRenameFile(const QString& fileName, const QString& lockUser);
    static zt::Error errorForLockRemoveFile(const QString& fileName, const QString& lockUser);
    static zt::Error errorForLockMoveFile(const QString& fileName, const QString& lockUser);

    // Banned formats and size limit.
    static zt::Error errForRenameFileTypeForbidden(const QString& fileName);
    static zt::Error errForUploadDocTypeBanned(const QString& fileName);
    static zt::Error errorForUploadDocSizeLimit(const QString& fileName, const QString& sizeLimit);

    // Real-name authentication.
    static zt::Error errorForUserNotAuthenticateUpload();
    static zt::Error errForCreateDocNotAuthenticateUpload();
    static zt::Error errorForUserNotAuthenticateRename();
    static zt::Error errorForCreateDocNotAuthenticateRename();
    static zt::Error errorForUserNotAuthenticateCreate();
    static zt::Error errorForCreateDocNotAuthenticateCreate();
    static zt::Error errForUserNotAuthenticateMove();
    static zt::Error errorForCreateDocNotAuthenticateMove();

    // Maps an error carrying a server code to a ServerErrorDomain error whose
    // only user info is the code's message from "Messages" (else
    // "BackUpMessages"); the given error itself when neither table has one.
    static zt::Error errorForErrorList(const zt::Error& error);
};
