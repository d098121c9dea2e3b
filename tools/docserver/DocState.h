#pragma once
// The fake document server's one in-memory model: users and their tokens,
// sign-in (passwords encrypted with the test key, captchas, second-factor
// codes, third-party tickets), document spaces (entry documents) by type,
// folders and files with ids, revisions and attributes, locks, permissions
// and owners, favourites, share settings, server configuration and update
// information, and the object storage that holds file contents (whole objects
// and multipart uploads). Every handler reads and changes this model only;
// the server takes the model's mutex around each call. Tests change the
// public settings below through DocServer::withState.
//
// Ids look like the real server's: an entry document is "gns://" followed by
// 32 upper-case hex digits (38 characters); an item below it appends "/" and
// 32 more digits to its parent's id.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace zt::docserver {

struct User {
    QString id;        // user id (a UUID text)
    QString account;   // sign-in name
    QString name;      // display name
    QString password;  // clear text; the fake server only compares it
    QString userType = QStringLiteral("1");    // "usertype" of the user record
    QString pwdControl = QStringLiteral("0");  // "pwdcontrol": "1" = may not change the password
    QString telnumber;
    QString email;
    bool agreedToTerms = false;
    bool needQuickStart = true;
    bool mustChangePassword = false;  // a correct sign-in is answered 401013
    bool secondFactor = false;        // sign-in needs a code sent by "sendauthvcode"
    QString oneTimePassword;          // when set, sign-in needs {"OTP": {"OTP": it}}
    qint64 quota = 10LL * 1024 * 1024 * 1024;
};

// Failure codes of the sign-in and account calls.
constexpr qint64 kErrWrongPassword = 401003;    // unknown account or wrong password
constexpr qint64 kErrBadSign = 401002;          // the password change's sign does not match
constexpr qint64 kErrMustChangePassword = 401013;
constexpr qint64 kErrCaptcha = 401042;          // captcha missing or wrong
constexpr qint64 kErrSecondFactor = 401037;     // second factor missing or wrong
constexpr qint64 kErrBadTicket = 401050;
constexpr qint64 kErrOneTimePassword = 401055;  // one-time password missing or wrong        // unknown third party or ticket
constexpr qint64 kErrLocked = 403031;           // the file is locked by someone else
constexpr qint64 kErrNoPermission = 403002;

// Permission bits of "allowvalue" and "denyvalue": 1 display, 2 preview,
// 4 download, 8 create, 16 edit, 32 delete, 64 share; 127 = every right.
constexpr int kAllPermissions = 127;

struct Permission {
    QString accessorId;
    QString accessorName;
    int allow = 0;
    int deny = 0;
};

struct Revision {
    QString rev;
    QString objectKey;
    qint64 size = 0;
    qint64 modified = 0;
    QString editor;  // display name
};

// Doc types of entry documents: 1 personal, 2 and 6 group, 3 libraries,
// 4 shared, 5 archive libraries.
struct Entry {
    QString docid;
    QString parentId;  // empty for an entry document
    QString name;
    bool isDir = true;
    int doctype = 1;      // of the entry document it lies in
    QString typeName;     // entry documents only: "userdoc", "groupdoc", ...
    QString ownerId;      // user the space belongs to
    QString rev;          // current revision id
    qint64 size = -1;     // -1 for folders
    qint64 modified = 0;  // microseconds since the epoch
    qint64 clientMtime = 0;
    int attr = 0;
    QString objectKey;                // files: the object of the current revision
    QList<Revision> revisions;        // files: oldest first
    QString lockedBy;                 // account name of the lock holder, empty = unlocked
    QString lockerId;                 // user id of the lock holder
    qint64 createTime = 0;            // microseconds since the epoch
    QString creator;                  // display names
    QString editor;
    int csflevel = 0;
    QList<Permission> perms;          // granted on this item; inherited by what lies below
    QStringList owners;               // user ids besides the space's owner
};

struct MultipartUpload {
    QString key;                   // object key it completes into
    QMap<int, QByteArray> parts;   // part number -> bytes
    QMap<int, QByteArray> etags;   // part number -> the ETag answered for it
};

// A document upload opened by "osinitmultiupload" and ended by "osendupload".
struct PendingUpload {
    QString uploadId;
    QString docid;      // the document's id; for a new one reserved until the end
    QString parentId;   // new documents: the folder it goes into
    QString name;       // new documents: its name
    QString rev;        // the revision the upload makes
    QString editedRev;  // the revision the client edited; empty = none given
    bool isNew = false;
    qint64 length = 0;
    qint64 clientMtime = 0;
    QString objectKey;  // the storage object the parts complete into
};

class DocState {
public:
    // Default configuration: plain HTTP, no third-party sign-in, port 9998.
    DocState();

    // Users and tokens.
    User& addUser(const QString& account, const QString& password, const QString& name = {});
    const User* userById(const QString& id) const;
    const User* userByAccount(const QString& account) const;
    QString issueToken(const QString& userId);
    void revokeToken(const QString& token);
    // The user a token belongs to, or null.
    const User* userForToken(const QString& token) const;

    // Document spaces and items. Every add returns the new docid.
    QString addSpace(const QString& ownerId, int doctype, const QString& name);
    QString addFolder(const QString& parentId, const QString& name);
    QString addFile(const QString& parentId, const QString& name, const QByteArray& content);
    // A new revision of a file; returns the new rev (empty when no such file).
    QString updateFile(const QString& docid, const QByteArray& content);
    Entry* entry(const QString& docid);
    const Entry* entry(const QString& docid) const;
    QList<const Entry*> children(const QString& parentId) const;
    // Entry documents a user sees; doctype 0 = all.
    QList<const Entry*> spacesOf(const QString& userId, int doctype = 0) const;
    // A child of parentId with that name (exact match), or null.
    const Entry* childNamed(const QString& parentId, const QString& name) const;
    // Removes the item and everything below it.
    bool remove(const QString& docid);
    // "/"-joined names from the entry document down to docid.
    QString namePath(const QString& docid) const;
    // The item at a name path (entry document name first) among the spaces a
    // user sees, or null. Names match exactly.
    const Entry* entryAtNamePath(const QString& userId, const QString& namePath) const;
    // name, or "name (1)", "name (2)" ... before the extension of a file,
    // whichever is free in parent.
    QString freeName(const QString& parentId, const QString& name, bool isFile) const;
    // Moves the item (and what lies below) into destParent; its id and those
    // below change. Returns the new docid, empty when either is unknown.
    QString move(const QString& docid, const QString& destParent);
    // Files below a folder (or the file itself) locked by someone other than userId.
    QList<const Entry*> lockedBelow(const QString& docid, const QString& userId) const;
    // The user's rights on an item: the space owner and explicit owners hold
    // every right; others what the item and its ancestors grant them, less
    // what they deny. Personal spaces of others grant nothing.
    QPair<int, int> permissionsOf(const QString& userId, const QString& docid) const;
    bool isOwner(const QString& userId, const QString& docid) const;

    // Sign-in. The password key is the private key (PEM) whose certificate
    // the client encrypts with; without one every encrypted password fails.
    bool setPasswordKey(const QByteArray& pem);
    std::optional<QString> decryptPassword(const QString& base64) const;
    // The 9 characters that sign a password change.
    QString signSuffix = QStringLiteral("TESTSIGN9");
    bool captchaRequired = false;  // password sign-ins need "vcodeinfo" {"uuid", "vcode"}
    // A new captcha; its answer is captchaAnswer(uuid). replaces: an older uuid to forget.
    QString issueCaptcha(const QString& replaces = {});
    QString captchaAnswer(const QString& uuid) const;
    // True (and the captcha is used up) when answer is right.
    bool takeCaptcha(const QString& uuid, const QString& answer);
    // A second-factor code for the user; the last one issued is valid.
    QString issueAuthCode(const QString& userId);
    QString authCode(const QString& userId) const;
    void addTicket(const QString& thirdPartyId, const QString& ticket, const QString& userId);
    const User* userForTicket(const QString& thirdPartyId, const QString& ticket) const;
    User* mutableUser(const QString& id);

    // Favourites per user id.
    QHash<QString, QSet<QString>> favorites;

    // Configuration and update information, answered as they stand.
    QJsonObject serverConfig;   // "auth1" / "getconfig"
    QJsonObject hostInfo;       // "redirect" / "gethostinfo"
    QJsonObject shareConfig;    // "perm1" / "getsharedocconfig"
    QHash<QString, QJsonObject> oemConfig;  // "config" / "getoemconfigbysection", by section
    QJsonValue internalLinkAllowPerm = kAllPermissions;  // "allowperm" of the link template
    QString latestVersion = QStringLiteral("1.0.0");
    bool forcedUpdate = false;
    QString updateImageName = QStringLiteral("Zentrove-update.tar.gz");
    // Offers a newer version: the package under updateImageName and its
    // detached signature beside it ("<name>.sig"; none when empty).
    void publishUpdate(const QString& version, const QByteArray& package, const QByteArray& signature);

    // Object storage.
    QString putObject(const QByteArray& content);  // under a new key
    void putObject(const QString& key, const QByteArray& content);
    std::optional<QByteArray> object(const QString& key) const;
    QString startMultipart(const QString& key);  // returns the upload id
    bool putPart(const QString& uploadId, int partNumber, const QByteArray& bytes, const QByteArray& etag = {});
    // Joins the parts in part-number order into the object; false when unknown.
    bool completeMultipart(const QString& uploadId);
    const MultipartUpload* multipart(const QString& uploadId) const;
    // Joins exactly the listed parts, in the order given; false when the
    // upload or a listed part is unknown (nothing changes then).
    bool completeMultipart(const QString& uploadId, const QList<int>& partNumbers);
    // Key of a stored object of that length whose MD5 (upper-case hex) of
    // all bytes (or, slice = true, of its first 204,800) is md5; empty if none.
    QString objectWithDigest(qint64 length, const QString& md5, bool slice) const;

    // Uploads. Answered as they stand by "osoption".
    qint64 partMinSize = 4 * 1024 * 1024;
    qint64 partMaxNum = 10000;
    QHash<QString, PendingUpload> pendingUploads;  // by upload id
    // A new document's id, not yet an entry; remembered with its folder and name.
    QString reserveDocId(const QString& parentId, const QString& name);
    std::optional<QPair<QString, QString>> reservation(const QString& docid) const;
    QString mintRev() { return newRev(); }
    // Makes objectKey the file's content under rev: a new revision of an
    // existing file, or the new file (docid reserved) in parentId as name.
    // Returns false when neither applies.
    bool commitContent(const QString& docid, const QString& parentId, const QString& name, const QString& objectKey,
                       const QString& rev, qint64 clientMtime, const QString& editorName);

    // Demo content: two users with a few spaces, folders and files.
    void seedDemo();

    static qint64 nowMicros();

private:
    QString newId32() const;
    QString newRev();

    QList<User> users_;
    QHash<QString, QString> tokens_;  // token -> user id
    QMap<QString, Entry> entries_;    // docid -> entry (ordered, so listings are stable)
    QHash<QString, QByteArray> objects_;
    QHash<QString, MultipartUpload> uploads_;
    QHash<QString, QPair<QString, QString>> reserved_;  // new docid -> (parent, name)
    quint64 revCounter_ = 0;
    QByteArray passwordKeyPem_;
    QHash<QString, QString> captchas_;   // uuid -> answer
    QHash<QString, QString> authCodes_;  // user id -> code
    QHash<QString, QString> tickets_;    // thirdPartyId + "\n" + ticket -> user id
};

}  // namespace zt::docserver
