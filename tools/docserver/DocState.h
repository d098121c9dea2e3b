#pragma once
// The fake document server's one in-memory model: users and their tokens,
// document spaces (entry documents) by type, folders and files with ids,
// revisions and attributes, and the object storage that holds file contents
// (whole objects and multipart uploads). Every handler reads and changes this
// model only; the server takes the model's mutex around each call.
//
// Ids look like the real server's: an entry document is "gns://" followed by
// 32 upper-case hex digits (38 characters); an item below it appends "/" and
// 32 more digits to its parent's id.

#include <QByteArray>
#include <QHash>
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
    QList<QPair<QString, QString>> revisions;  // files: (rev, objectKey), oldest first
    QString lockedBy;                 // account name of the lock holder, empty = unlocked
};

struct MultipartUpload {
    QString key;                   // object key it completes into
    QMap<int, QByteArray> parts;   // part number -> bytes
};

class DocState {
public:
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

    // Object storage.
    QString putObject(const QByteArray& content);  // under a new key
    void putObject(const QString& key, const QByteArray& content);
    std::optional<QByteArray> object(const QString& key) const;
    QString startMultipart(const QString& key);  // returns the upload id
    bool putPart(const QString& uploadId, int partNumber, const QByteArray& bytes);
    // Joins the parts in part-number order into the object; false when unknown.
    bool completeMultipart(const QString& uploadId);
    const MultipartUpload* multipart(const QString& uploadId) const;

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
    quint64 revCounter_ = 0;
};

}  // namespace zt::docserver
