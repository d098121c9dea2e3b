// Listing folders: the root, the document spaces, virtual entries, local
// folders and server folders, refreshed from the server where they are
// server-backed, and the name-length rules of listed children.
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTSyncItemParser.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTNetworking.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/log/Log.h"
#include "platform/objectstore/Context.h"

#include <QCryptographicHash>

using namespace zt;

namespace {

// Both limits count UTF-8 bytes, not characters. A decomposed "é" takes 3 bytes, so 85 of them
// fill 255 exactly and still pass, while an 86th hides the item.
constexpr int kMaxNameBytes = 255;  // a longer name is hidden
constexpr int kMaxPathBytes = 1006; // a longer display path is hidden
constexpr unsigned kUnsyncedCategoryType = 7;

const QString kNotReachable = QStringLiteral("NOTE: networking reachability is NO!");

// Bytes of the longer of the stored and the decomposed form: the kernel is
// handed the decomposed one, which is usually the longer.
int listedBytes(const QString& text) {
    // A stored "é" is 2 bytes precomposed and 3 decomposed, so it counts as 3. Taking the maximum
    // also covers text that is already decomposed.
    return qMax(text.toUtf8().size(), text.normalized(QString::NormalizationForm_D).toUtf8().size());
}

bool isNoneOrRemote(const ZTItemPtr& item) {
    const qint64 s = item->syncState();
    return s == SyncStateNone || s == SyncStateRemote;
}

}  // namespace

// Listings copy the sink under the same mutex before calling it, so one that already holds its
// copy may still call the previous sink after this returns.
void ZTFileSystemCoordinator::setFolderOpenedSink(FolderOpenedSink sink) {
    std::lock_guard l(sinkMutex_);
    folderOpenedSink_ = std::move(sink);
}

// Order and count are kept, so entry i of the result is the respelled entry i of the input.
QStringList ZTFileSystemCoordinator::decomposed(const QStringList& names) {
    QStringList out;
    out.reserve(names.size());
    for (const QString& n : names) out << n.normalized(QString::NormalizationForm_D);
    return out;
}

// Picks the listing by entity name first and by flag after that. The error parameter is left
// unwritten: nullopt stands for no item manager, an unknown path or a file, while an empty list is
// a folder with nothing to show.
std::optional<QStringList> ZTFileSystemCoordinator::listDirectoryAtPath(const QString& path, Error*) {
    if (!itemManager_) return std::nullopt;
    ZTItemPtr item = itemManager_->itemWithDisplayPath(path);
    if (!item) return std::nullopt;
    objectstore::Context* context = managedObjectContext();
    // The record is fetched again by its object id and refreshed on the context before it is read.
    // If that lookup gives nothing, the item found by path stays in use.
    context->performAndWait([&] {
        if (auto again = std::dynamic_pointer_cast<ZTItem>(context->object(item->objectID()))) item = again;
        context->refresh(item, true);
    });

    Error dropped;  // the list operations' errors go nowhere
    const QString entity = item->entityName();
    if (entity == QLatin1String("ZTRoot")) return listRoot(item, &dropped);
    if (entity == QLatin1String("ZTCategory")) {
        log::line(QStringLiteral("list category:%1").arg(path));
        return listCategory(item, &dropped);
    }
    if (entity == QLatin1String("ZTDirectory")) return listDirectory(item, &dropped);
    const QString flag = item->flag();
    if (flag == QLatin1String("syncDirectory")) {
        log::line(QStringLiteral("list syncDirectory:%1").arg(path));
        return listSyncDirectory(item, &dropped);
    }
    if (flag == QLatin1String("syncEntry")) {
        log::line(QStringLiteral("list Entry:%1").arg(path));
        return listSyncEntry(item, &dropped);
    }
    if (flag == QLatin1String("syncEntryVirtual")) {
        log::line(QStringLiteral("list EntryVirtual:%1").arg(path));
        return listEntryVirtual(item, &dropped);
    }
    return std::nullopt;  // a file
}

std::optional<QList<fs::DirectoryEntry>> ZTFileSystemCoordinator::listDirectoryWithAttributesAtPath(
    const QString& path, Error* error) {
    const std::optional<QStringList> names = listDirectoryAtPath(path, error);
    if (!names) return std::nullopt;
    QList<fs::DirectoryEntry> out;
    out.reserve(names->size());
    // Looked up only after the names were listed, because listing a server folder may merge an
    // answer that adds or removes children. A returned list also proves that itemManager_ is set.
    const ZTItemPtr folder = itemManager_->itemWithDisplayPath(path);
    QHash<QString, ZTItemPtr> byName;
    if (folder) {
        for (const ZTItemPtr& child : folder->child()) {
            const QString n = child->name();
            // Both spellings become keys because the root answers stored names and the other
            // listings decomposed ones. With one key, a name stored as precomposed "é" would miss
            // its child in a decomposed listing.
            byName.insert(n, child);
            const QString d = n.normalized(QString::NormalizationForm_D);
            if (d != n) byName.insert(d, child);
        }
    }
    const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    for (const QString& name : *names) {
        // A name without a matching child, or one whose attributes fail, still yields an entry, so
        // a single bad child does not fail the whole folder.
        const ZTItemPtr child = byName.value(name);
        Error ignored;
        out.append(fs::DirectoryEntry{name, child ? attributesOfItem(child, prefix + name, &ignored) : QVariantMap()});
    }
    return out;
}

// True means the answer was merged and the children now carry its marks. On false the callers skip
// the sweep and list what the store already holds.
bool ZTFileSystemCoordinator::getEntries() {
    if (!networking_->reachability()) {
        log::line(kNotReachable);
        return false;
    }
    Error error;
    const std::optional<QByteArray> data = networking_->requestEntries(&error);
    // Only a merged answer may lead to a sweep: after a failed request or an
    // unreadable answer nothing is marked, and a sweep would remove every
    // category or entry with everything below it.
    if (!data || !error.isNull()) return false;
    return itemManager_->updateCategoryWithEntryDescriptors(ZTSyncItemParser::parserEntrysWithData(*data));
}

// The merge marks the children it saw; reversing the marks selects the unseen ones, and those are
// removed. It is valid only directly after a successful getEntries, since a second call would work
// on reversed marks.
void ZTFileSystemCoordinator::sweepChildren(const ZTItemPtr& item) {
    item->reverseChildrenSelection();
    itemManager_->sweepSelectedChildren(item);
}

// A failed context save replaces whatever error was remembered, such as that of a server request,
// while a failed commit is kept only if nothing else was remembered.
void ZTFileSystemCoordinator::saveAndMark(const ZTItemPtr& item, Error* remembered) {
    objectstore::Context* context = managedObjectContext();
    Error saveError;
    if (context->hasChanges() && !context->save(&saveError)) *remembered = saveError;
    Error commitError;
    itemManager_->saveChanges(&commitError);
    if (!commitError.isNull() && remembered->isNull()) *remembered = commitError;
    // folderHasContents reads this mark: a listed folder without stored children counts as empty
    // there, with no server request.
    item->setBeenListed(true);
}

// Acts only on the first opening: once the state is Local, later listings return here without
// telling the sink, until the state becomes None or Remote again. pushFirst decides whether the
// sink runs before or after the change.
void ZTFileSystemCoordinator::folderOpened(const ZTItemPtr& item, bool pushFirst) {
    if (!isNoneOrRemote(item)) return;
    FolderOpenedSink sink;
    {
        // Only the copy is made under the lock. The sink itself runs outside it, so a slow one
        // does not hold up setFolderOpenedSink.
        std::lock_guard l(sinkMutex_);
        sink = folderOpenedSink_;
    }
    const QString path = item->displayPath();
    if (pushFirst && sink) sink(path);
    item->setSyncState(SyncStateLocal);
    if (!pushFirst && sink) sink(path);
}

// Hidden children stay in the store and are merely left out of the names. Each listing writes a
// failure log entry for each of them through createFileNameTooLongLog.
QStringList ZTFileSystemCoordinator::childNamesPassingLengthTest(const ZTItemPtr& item) {
    QStringList names;
    for (const ZTItemPtr& child : item->child())
        if (!createFileNameTooLongLog(child)) names << child->name();
    return names;
}

QStringList ZTFileSystemCoordinator::listRoot(const ZTItemPtr& item, Error* error) {
    if (getEntries()) {
        // Has to sit between merge and sweep. With no child or one child the category loses its
        // mark, so the reversal selects it and the sweep removes it; with two or more it keeps the
        // mark the merge gave it.
        if (auto unsynced = itemManager_->categoryWithType(kUnsyncedCategoryType)) {
            if (unsynced->child().size() < 2) unsynced->setSelected(false);
        }
        sweepChildren(item);
    }
    const QStringList names = childNamesPassingLengthTest(item);
    Error remembered;
    saveAndMark(item, &remembered);
    setError(error, remembered);
    return names;
}

// The sink is told before the entries are requested, so it does not wait for the network.
QStringList ZTFileSystemCoordinator::listCategory(const ZTItemPtr& item, Error* error) {
    folderOpened(item, true);
    if (getEntries()) sweepChildren(item);
    QStringList names;
    for (const ZTItemPtr& child : item->child()) names << child->name();
    Error remembered;
    saveAndMark(item, &remembered);
    setError(error, remembered);
    return decomposed(names);
}

QStringList ZTFileSystemCoordinator::listEntryVirtual(const ZTItemPtr& item, Error* error) {
    // A local folder's listing after the entries were refreshed.
    if (getEntries()) sweepChildren(item);
    return listDirectory(item, error);
}

// Makes no server request: the names are those in the store, read before the folder is announced
// as opened.
QStringList ZTFileSystemCoordinator::listDirectory(const ZTItemPtr& item, Error* error) {
    const QStringList names = childNamesPassingLengthTest(item);
    folderOpened(item, false);
    Error remembered;
    saveAndMark(item, &remembered);
    setError(error, remembered);
    return decomposed(names);
}

QStringList ZTFileSystemCoordinator::listSyncEntry(const ZTItemPtr& item, Error* error) {
    return listSyncDirectory(item, error);
}

// A failed request still answers with the stored children. The merge is skipped and the request's
// error stays in remembered unless a save error replaces it.
QStringList ZTFileSystemCoordinator::listSyncDirectory(const ZTItemPtr& item, Error* error) {
    Error remembered;
    const bool reachable = networking_->reachability();
    if (reachable) {
        const std::optional<QByteArray> data =
            networking_->requestDirectoryListWithDocID(item->identifier(), true, &remembered);
        // The same answer as at the last merge of this folder, with no local
        // change made since and the same children: merging it again would
        // change nothing.
        const QByteArray digest = data ? QCryptographicHash::hash(*data, QCryptographicHash::Sha1) : QByteArray();
        // A child added or removed in the store leaves the server's answer and its digest the same
        // but changes this count, which forces a new merge.
        const qsizetype children = data ? item->child().size() : 0;
        // A merge recorded at generation 7 no longer matches once a local change has raised the
        // counter to 8, so even an identical answer is merged again.
        const quint64 generation = localChanges_.load();
        bool unchanged = false;
        if (data) {
            // The lock covers only the table lookup. It is released before the merge, which can
            // take long.
            std::lock_guard l(listingsMutex_);
            const auto it = mergedListings_.constFind(item->objectID());
            unchanged = it != mergedListings_.constEnd() && it->digest == digest && it->children == children &&
                        it->generation == generation;
        }
        if (data && !unchanged) {
            // Documents whose revision or size the merge changes: the kernel's
            // cached size and pages of them are dropped before the listing is
            // answered, so that the next read sees the whole new revision.
            QHash<objectstore::ObjectId, std::pair<QString, qint64>> before;
            // Has to be taken before the merge, which may change revision and size in these same
            // records. Folders are left out, as only documents have content to drop.
            for (const ZTItemPtr& child : item->child())
                if (!child->isDir()) before.insert(child->objectID(), {child->rev(), child->size()});
            itemManager_->updateSyncItem1(item, ZTSyncItemParser::parserDirectoryContentsWithData(*data));
            QStringList changed;
            for (const ZTItemPtr& child : item->child()) {
                const auto it = before.constFind(child->objectID());
                // A child that the merge has just added has no earlier revision to compare with
                // and is skipped.
                if (it == before.constEnd() || (it->first == child->rev() && it->second == child->size())) continue;
                changed << child->displayPath() << otherSpellings(child, child->displayPath());
            }
            fs::UserFileSystem::invalidateBeforeReply(changed);
            std::lock_guard l(listingsMutex_);
            // When full, the table is emptied as a whole. The cost is one extra merge for each
            // forgotten folder at its next listing, not a wrong answer.
            if (mergedListings_.size() >= kMaxMergedListings) mergedListings_.clear();
            mergedListings_.insert(item->objectID(), MergedListing{digest, item->child().size(), localChanges_.load()});
        }
    } else {
        log::line(kNotReachable);
    }
    // Offline a server folder keeps its state: it is not known to be current.
    if (reachable) folderOpened(item, false);
    const QStringList names = childNamesPassingLengthTest(item);
    saveAndMark(item, &remembered);
    setError(error, remembered);
    return decomposed(names);
}

// Returns true when the child must be hidden. The path is tested first, so an item that breaks
// both limits is logged as having too long a path.
bool ZTFileSystemCoordinator::createFileNameTooLongLog(const ZTItemPtr& item) {
    const QString path = item->displayPath();
    Error reason;
    if (listedBytes(path) > kMaxPathBytes)
        reason = ErrorMessage::errorForFilePathTooLong();
    else if (listedBytes(item->name()) > kMaxNameBytes)
        reason = ErrorMessage::errorForFileNameTooLong();
    else
        return false;
    itemManager_->createFailedZTLog(path, LogOpTypeListFailed, QString(), item->isDir(), reason);
    return true;
}

// Only answers the question and writes no log. It measures the last component alone, whereas
// showFileNameTooLongLogByPath measures each component of the path.
bool ZTFileSystemCoordinator::createFileNameTooLongLogByPath(const QString& displayPath) {
    const QStringList parts = ZTItem::pathComponents(displayPath);
    const QString last = parts.isEmpty() ? QString() : parts.last();
    return listedBytes(last) > kMaxNameBytes || listedBytes(displayPath) > kMaxPathBytes;
}

// The result is the reverse of createFileNameTooLongLogByPath: true means the path is acceptable,
// false means an alert was shown. A path over its limit is reported before a long component.
bool ZTFileSystemCoordinator::showFileNameTooLongLogByPath(const QString& displayPath) {
    int longest = 0;
    for (const QString& part : ZTItem::pathComponents(displayPath)) longest = qMax(longest, listedBytes(part));
    if (listedBytes(displayPath) > kMaxPathBytes) {
        showZTAlertWithShowsSuppressionButton(true, QStringLiteral("ZTLink"), ErrorMessage::errorForFilePathTooLong(),
                                              ErrorMessage::errorForFilePathTooLongLink());
        return false;
    }
    if (longest > kMaxNameBytes) {
        showZTAlertWithShowsSuppressionButton(true, QStringLiteral("ZTLink"), ErrorMessage::errorForFileNameTooLong(),
                                              ErrorMessage::errorForFileNameTooLongLink());
        return false;
    }
    return true;
}
