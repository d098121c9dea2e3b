#pragma once
// The transfer engine's links to the rest of the drive service: the
// coordinator whose item store, alerts and conflict switch the uploads use,
// and the installation of the drive-upload scheduler's uploader. Tarnhold
// installs the process's coordinator at start-up; tests their own.

#include "platform/core/Error.h"

#include <QString>

class ZTFileSystemCoordinator;

namespace zt {

class ZTItemManager;

class ZTTransferEngine {
public:
    ZTTransferEngine() = delete;

    // Makes the scheduler take records with ZTFileUploader objects and work
    // in coordinator's store; null uninstalls.
    static void install(ZTFileSystemCoordinator* coordinator);
    static ZTFileSystemCoordinator* coordinator();
    static ZTItemManager* itemManager();

    // The alerts of uploads, action "ZTUpload", with the suppression box.
    static void showUploadAlert(const Error& error);
    static void showAuthenticateAlert(const QString& url, const Error& error);
    static bool hideConflictError();
    static void setHideConflictError(bool hide);

    // The language part of the authentication page's address: "zh-cn" for a
    // first language "zh-Hans…" or "zh_CN", "zh-tw" for "zh-Hant…", "zh_TW"
    // or "zh_HK", else "en-us".
    static QString authenticationLanguage(const QStringList& uiLanguages);
    // Byte count in the 1024-based style: "1 GB" for 2^30, "0 bytes" for 0.
    static QString byteCountText(qint64 bytes);
};

}  // namespace zt
