#pragma once
// User defaults: one XML property list per domain under
// "$XDG_CONFIG_HOME/Zentrove/<domain>.plist" (default ~/.config), written
// atomically after each change. The shared suite (the app group both apps and
// the extension use) is just another domain. Thread-safe; a change made by
// another process is seen after synchronize() or when the file's mtime changes.
// Each change re-reads the file and writes it back under an flock on the
// folder, so processes changing different keys never lose each other's keys.
// A file that cannot be parsed is renamed to "<domain>.plist.bad" before the
// next write replaces it.

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <mutex>

namespace zt {

class Defaults {
public:
    // The client app's own defaults ("com.zentrove.client").
    static Defaults& standard();
    // The shared app-group suite ("group.com.zentrove.shared").
    static Defaults& shared();
    // Any domain; instances are kept for the life of the process.
    static Defaults& suite(const QString& domain);

    QVariant value(const QString& key) const;
    QString string(const QString& key) const;
    bool boolValue(const QString& key) const;
    qint64 integer(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);  // null QVariant removes
    void remove(const QString& key);
    QVariantMap dictionaryRepresentation() const;
    // Re-reads the file when another process changed it.
    void synchronize();

    QString filePath() const;

    explicit Defaults(QString domain);

private:
    // Both need mutex_ held.
    void reloadIfChangedLocked() const;
    void writeLocked();

    QString domain_;
    QString path_;
    // Guards every member below. Taken before the cross-process lock on the folder.
    mutable std::mutex mutex_;
    mutable QVariantMap values_;
    // Identity of the file values_ was read from (mtime in ns, inode, size);
    // -1 before the first read, -2 when there was no file.
    mutable qint64 loadedMtime_ = -1;
    mutable quint64 loadedInode_ = 0;
    mutable qint64 loadedSize_ = -1;
    // The file on disk could not be parsed; it is kept aside before being replaced.
    mutable bool unreadable_ = false;
};

}  // namespace zt
