/*
 * Keeps one cached dictionary per domain and mirrors it to a property-list file. Reads first
 * compare the file's mtime, inode and size with those of the last load and parse it again only if
 * they differ. A change goes through setValue, which takes the mutex, then the folder lock,
 * reloads, edits the map and writes the whole file. The typed getters fetch through value() and
 * convert afterwards, outside the mutex.
 */
#include "platform/defaults/Defaults.h"

#include "platform/bundle/PropertyList.h"
#include "platform/core/FileLock.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <sys/stat.h>

namespace zt {
namespace {

QString configFolder() {
    // XDG: a relative XDG_CONFIG_HOME is to be ignored.
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    // An empty or relative setting falls back to ~/.config.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/Zentrove"));
}

// A domain becomes one file name in the folder.
QString fileNameForDomain(QString domain) {
    // Slashes would lead into other folders, so "a/b" becomes "a_b.plist". An empty domain becomes
    // "_.plist".
    domain.replace(QLatin1Char('/'), QLatin1Char('_'));
    domain.remove(QChar(0));
    if (domain.isEmpty() || domain == QLatin1String(".") || domain == QLatin1String(".."))
        domain.prepend(QLatin1Char('_'));
    return domain + QStringLiteral(".plist");
}

// Entries are never erased and each Defaults sits behind a pointer, so returned references stay
// valid as the map grows. Callers of the same domain share one object, and with it one cache and
// one mutex.
Defaults& registered(const QString& domain) {
    static std::mutex m;
    static std::map<QString, std::unique_ptr<Defaults>> instances;
    std::lock_guard lock(m);
    auto& slot = instances[domain];
    if (!slot) slot = std::make_unique<Defaults>(domain);
    return *slot;
}

}  // namespace

Defaults& Defaults::standard() {
    return registered(QStringLiteral("com.zentrove.client"));
}

Defaults& Defaults::shared() {
    return registered(QStringLiteral("group.com.zentrove.shared"));
}

Defaults& Defaults::suite(const QString& domain) {
    return registered(domain);
}

// path_ is built from domain_ because the parameter has already been moved from; this needs
// domain_ to be declared before path_. The path is fixed from here on, even if the environment
// changes.
Defaults::Defaults(QString domain)
    : domain_(std::move(domain)), path_(configFolder() + QLatin1Char('/') + fileNameForDomain(domain_)) {}

QString Defaults::filePath() const {
    return path_;
}

// Const because reads call it; it changes only the mutable cache. A missing file has mtime -2,
// which differs from the initial -1, so the first call never takes the early return.
void Defaults::reloadIfChangedLocked() const {
    struct stat st {};
    qint64 mtime = -2;
    quint64 inode = 0;
    qint64 size = -1;
    if (::stat(QFile::encodeName(path_).constData(), &st) == 0) {
        mtime = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        inode = quint64(st.st_ino);
        size = qint64(st.st_size);
    }
    if (mtime == loadedMtime_ && inode == loadedInode_ && size == loadedSize_) return;
    // The identity is recorded before parsing, so a broken file is parsed and logged once, not on
    // each read, until it changes again.
    loadedMtime_ = mtime;
    loadedInode_ = inode;
    loadedSize_ = size;
    unreadable_ = false;
    if (mtime == -2) {
        // A deleted file means no settings, so the cached values go too.
        values_.clear();
        return;
    }
    Error error;
    auto parsed = plist::readFile(path_, &error);
    // Only a dictionary at the root is accepted; a valid list with another root type counts as
    // unreadable.
    if (parsed && parsed->typeId() == QMetaType::QVariantMap) {
        values_ = parsed->toMap();
        return;
    }
    // Keep what this process knew; the unreadable file is set aside on the next write.
    unreadable_ = true;
    log::line(QStringLiteral("defaults: cannot read %1: %2")
                  .arg(path_, parsed ? QStringLiteral("not a dictionary") : error.localizedDescription()));
}

void Defaults::writeLocked() {
    if (unreadable_) {
        const QString aside = path_ + QStringLiteral(".bad");
        // QFile::rename does not overwrite, so an older .bad file has to go first. Only the latest
        // unreadable file is kept.
        QFile::remove(aside);
        if (QFile::rename(path_, aside))
            log::line(QStringLiteral("defaults: unreadable %1 kept as %2").arg(path_, aside));
    }
    Error error;
    if (!plist::writeFile(path_, values_, plist::Format::Xml, &error)) {
        log::line(QStringLiteral("defaults: cannot save %1: %2").arg(domain_, error.localizedDescription()));
        return;
    }
    // Remember the file just written so it is not read back as someone else's change.
    struct stat st {};
    if (::stat(QFile::encodeName(path_).constData(), &st) == 0) {
        loadedMtime_ = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        loadedInode_ = quint64(st.st_ino);
        loadedSize_ = qint64(st.st_size);
        unreadable_ = false;
    }
}

QVariant Defaults::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChangedLocked();
    return values_.value(key);
}

// Numbers are returned as text, but booleans, dates, data and containers give a null string, as
// does a missing key.
QString Defaults::string(const QString& key) const {
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Double:
        return v.toString();
    default:
        return {};
    }
}

// Text is trimmed and matched without regard to case: " YES " and "12" are true, "on" and "0" are
// false. A missing key converts to 0 and so gives false.
bool Defaults::boolValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == QLatin1String("yes") || s == QLatin1String("true")) return true;
        return s.toLongLong() != 0;
    }
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    return v.toDouble() != 0;
}

qint64 Defaults::integer(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::QString) return v.toString().trimmed().toLongLong();
    // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (v.typeId() == QMetaType::Double) return qint64(v.toDouble());
    return v.toLongLong();
}

void Defaults::setValue(const QString& key, const QVariant& value) {
    std::lock_guard lock(mutex_);
    // The folder must exist before it can be opened for the lock.
    QDir().mkpath(QFileInfo(path_).absolutePath());
    // Serialises the read-modify-write cycles of all processes on the folder,
    // so that two processes changing different keys both keep their change.
    const FileLock folderLock(QFileInfo(path_).absolutePath(), FileLock::Target::Folder);
    if (!folderLock.isLocked())
        log::line(QStringLiteral("defaults: cannot lock the folder of %1: %2")
                      .arg(domain_, folderLock.error().toString()));
    // Must come after the lock: it picks up keys other processes have just saved, which writing
    // the older cache would erase.
    reloadIfChangedLocked();
    if (value.isValid())
        values_.insert(key, value);
    else if (values_.remove(key) == 0)
        return;
    writeLocked();
}

void Defaults::remove(const QString& key) {
    setValue(key, QVariant());
}

QVariantMap Defaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    reloadIfChangedLocked();
    return values_;
}

// Performs the same check as each read does, so an unchanged file costs one stat.
void Defaults::synchronize() {
    std::lock_guard lock(mutex_);
    reloadIfChangedLocked();
}

}  // namespace zt
