// Merge of the server's listings into the item tree (ZTItemManager).

#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTOpenFileProbe.h"
#include "drive/store/ZTSyncItemParser.h"
#include "drive/store/ZTUnsentContent.h"
#include "platform/log/Log.h"

#include <QHash>
#include <QSet>

namespace zt {

using objectstore::Context;
using objectstore::ObjectId;

namespace {

const QString kSyncEntry = QStringLiteral("syncEntry");
const QString kSyncEntryVirtual = QStringLiteral("syncEntryVirtual");
constexpr qint64 kLockBit = 0x2;  // the document carries a server lock

// Tells updateExisting() which listing it serves: the entries of the categories, or the children
// of one folder. Only Children checks for open files and names the "cloud" badge.
enum class Merge { Entry, Children };

// Name components of one entry beyond this are refused: no path on the
// volume can reach them (PATH_MAX is 4096 bytes), and each one is a folder.
constexpr qsizetype kMaxEntryComponents = 256;

// An absent revision on either side counts as a new one.
bool sameRevision(const ZTItemPtr& item, const ItemDescriptor& d) {
    const QString mine = item->rev(), theirs = d.rev();
    return !mine.isNull() && !theirs.isNull() && mine == theirs;
}

// Null when there is no manager or it has no persistent folder; giveBacking() then leaves the item
// without a backing entry and the merge carries on.
ZTBackupFolderPtr persistentFolder() {
    auto manager = ZTBackupManager::sharedManager();
    return manager ? manager->persistentFolder() : nullptr;
}

// Has the backup manager render a directory or file for the key and records its path on the item.
// An empty result leaves the earlier backupPath in place.
void giveBacking(const ZTItemPtr& item, const QString& key, bool folder) {
    const ZTBackupFolderPtr persistent = persistentFolder();
    if (!persistent) {
        log::line(QStringLiteral("merge: no cache folders, %1 has no backing entry").arg(key));
        return;
    }
    const QString path = folder ? ZTBackupManager::renderDirectoryWithKey(key, persistent)
                                : ZTBackupManager::renderFileWithKey(key, persistent);
    if (!path.isEmpty()) item->setBackupPath(path);
}

// The update rule for a server item the listing names again.
void updateExisting(ZTItemManager* manager, Context* ctx, const ZTItemPtr& item, const ItemDescriptor& d,
                    Merge merge) {
    const QVariantMap& values = d.values();
    // Folders take the new values at once; the checks further down protect file content, and
    // neither sync state nor badge changes here.
    if (item->isDir()) {
        item->updateByDescriptor(values);
        return;
    }
    const QString path = item->displayPath();
    // Edits that have not reached the server stay as they are; their upload
    // meets the new revision as an edit conflict.
    if (ZTUnsentContent::holds(item)) {
        // Only the log line depends on the revision. In both cases the item is left untouched,
        // attributes and lock bit included.
        if (!sameRevision(item, d))
            log::line(QStringLiteral("merge: %1 keeps its local edits over server revision %2").arg(path, d.rev()));
        return;
    }
    if (item->itemType() != ItemTypeSync) {
        log::line(QStringLiteral("merge: %1 is a local item, server entry of that name not merged").arg(path));
        return;
    }
    if (sameRevision(item, d)) {
        if (d.contains(QStringLiteral("attr"))) {
            // Both bits must be read before updateByDescriptor() overwrites the stored attribute.
            // Going from 0 to 2 pushes the lock badge, 2 to 0 removes it, and 1 to 5 does nothing
            // because bit 0x2 is clear in both. An entry without "attr" leaves the badge as it is.
            const bool had = item->attrbute() & kLockBit, has = d.attrbute() & kLockBit;
            if (had != has) {
                if (has)
                    ZTBadgePusher::tellFinderSyncTheFileBadge(path, QStringLiteral("locked"));
                else
                    ZTBadgePusher::removeTheLockBadge(path);
            }
        }
        item->updateByDescriptor(values);
        return;
    }
    if (merge == Merge::Children) {
        ctx->refresh(item, true);
        // The list is refreshed every few seconds; a descriptor of ours on
        // the backing file tells an open through the volume at once.
        if (manager->ifFileOpenedWithPath(path) || ZTOpenFileProbe::isOpenHere(item->backupPath())) {
            // Returning before the values are copied keeps the old rev on the item, so a later
            // listing sees the same difference again and can apply it once the file is closed.
            log::line(QStringLiteral("打开了，b不变"));
            return;
        }
    }
    // The server has a newer revision and no local edits stand against it, so the item returns to
    // the remote state. Copying the values afterwards stores the new rev, and the next listing
    // with that rev takes the sameRevision() branch.
    item->setSyncState(SyncStateRemote);
    if (merge == Merge::Children)
        ZTBadgePusher::tellFinderSyncTheFileBadge(path, QStringLiteral("cloud"));
    else
        ZTBadgePusher::tellFinderSyncTheFileBadge(path);
    item->updateByDescriptor(values);
    item->setTimeStamp(false);
}

}  // namespace

// Merges one folder's listing by mark and sweep. Matched and new items are marked, the marks of
// the sync children are flipped, and the sweep removes what is then marked. With children A and B
// and a listing of A and C, A and C are marked first; after the flip only B is, so B goes. This
// relies on the marks being clear at the start. Returns false, with the tree unchanged, when there
// is no folder or no listing.
bool ZTItemManager::updateSyncItem1(const ZTItemPtr& folder, const std::optional<QList<ItemDescriptor>>& children) {
    if (!folder) return false;
    // No listing is not the same as an empty one. An empty list goes through the merge and makes
    // the folder's unmarked sync children candidates for removal.
    if (!children) {
        log::line(QStringLiteral("merge: the listing of %1 is no listing; the tree stays as it was")
                      .arg(folder->displayPath()));
        return false;
    }
    Context* ctx = submanagedObjectContext();
    bool merged = false;
    ctx->performAndWait([&] {
        // Objects belong to a context, so the folder is looked up again by id in the one this
        // merge writes to.
        const ZTItemPtr f = std::dynamic_pointer_cast<ZTItem>(ctx->object(folder->objectID()));
        if (!f) {
            log::line(QStringLiteral("merge: folder %1 is not in the store").arg(folder->displayPath()));
            return;
        }
        // The folder's children by name, read once: a lookup per entry would
        // read all of them each time.
        QHash<QString, ZTItemPtr> byName;
        // When two children share a key the first one stays, which is also the one
        // fetchChildWithName() would return.
        for (const ZTItemPtr& c : f->child())
            if (const QString k = ZTItem::nameKey(c->name()); !byName.contains(k)) byName.insert(k, c);
        // Ids of the items already bound to an entry of this listing.
        QSet<ObjectId> claimed;
        for (const ItemDescriptor& d : *children) {
            const QString name = d.name();
            if (!ZTSyncItemParser::isValidItemName(name)) {
                log::line(QStringLiteral("merge: skipped an entry of %1 without a usable name").arg(f->displayPath()));
                continue;
            }
            const QString key = ZTItem::nameKey(name);
            ZTItemPtr c = byName.value(key);
            if (c && c->itemType() == ItemTypeDocument) {
                // A local-only item holds the name: it is neither overwritten
                // nor marked, so the sweep cannot take it either.
                log::line(QStringLiteral("merge: %1 is a local item, server entry of that name not merged")
                              .arg(c->displayPath()));
                continue;
            }
            if (c && claimed.contains(c->objectID())) {
                // Two server entries differing only in case would bind one item.
                log::line(QStringLiteral("merge: skipped %1 in %2: another entry of that name was listed first")
                              .arg(name, f->displayPath()));
                continue;
            }
            if (!c) {
                c = newSyncItemWithDescriptor1(d, ctx);
                if (!c) continue;
                // Linking comes before giveBacking(), whose key is the display path: without a
                // parent that path is null.
                f->addChildObject(c);
                // Lets a later entry with the same name find this item and be refused as already
                // claimed.
                byName.insert(key, c);
                c->setSelected(true);
                c->setSyncState(SyncStateRemote);
                const qint64 type = d.type();
                if (type == DescriptorTypeEntry || type == DescriptorTypeDirectory || type == DescriptorTypeFile)
                    giveBacking(c, c->displayPath(), type != DescriptorTypeFile);
                claimed.insert(c->objectID());
                continue;
            }
            ctx->refresh(c, true);
            updateExisting(this, ctx, c, d, Merge::Children);
            // Set even when updateExisting() kept local edits or an open file, since the entry is
            // still listed and the sweep must not take the item.
            c->setSelected(true);
            claimed.insert(c->objectID());
        }
        // Turns "listed" into "not listed" for the sync children. It has to run after the whole
        // loop and before the sweep, which removes marked items.
        f->reverseChildrenSelectionByType(ItemTypeSync);
        sweepSelectedChildren(f);
        commit(ctx);
        merged = true;
    });
    return merged;
}

// Files each entry under the category of its document type. In a name such as "a/b/c", "a" and "b"
// become virtual folders and "c" the synced entry. Unlike updateSyncItem1() it neither flips the
// marks nor sweeps, so the items it binds are still selected when it returns.
bool ZTItemManager::updateCategoryWithEntryDescriptors(const std::optional<QList<ItemDescriptor>>& entries) {
    if (!entries) {
        log::line(QStringLiteral("merge: the entry listing is no listing; the tree stays as it was"));
        return false;
    }
    Context* ctx = submanagedObjectContext();
    ctx->performAndWait([&] {
        QSet<ObjectId> claimed;
        // Children of the folders this merge touches, by name key, read once
        // per folder: a lookup per entry would read every sibling each time.
        QHash<ObjectId, QHash<QString, ZTItemPtr>> kids;
        // The returned reference points into kids, and an insert for another folder may move it.
        // Use it at once and do not hold it across a second call.
        auto childrenOf = [&](const ZTItemPtr& folder) -> QHash<QString, ZTItemPtr>& {
            auto it = kids.find(folder->objectID());
            if (it != kids.end()) return *it;
            QHash<QString, ZTItemPtr> byName;
            for (const ZTItemPtr& c : folder->child())
                if (const QString k = ZTItem::nameKey(c->name()); !byName.contains(k)) byName.insert(k, c);
            return *kids.insert(folder->objectID(), std::move(byName));
        };
        auto adopt = [&](const ZTItemPtr& folder, const ZTItemPtr& c) {
            // Linking first covers both cases: a map read now already contains the child, and one
            // read earlier gets it from the insert below.
            folder->addChildObject(c);
            QHash<QString, ZTItemPtr>& byName = childrenOf(folder);
            if (const QString k = ZTItem::nameKey(c->name()); !byName.contains(k)) byName.insert(k, c);
        };
        QHash<unsigned, std::shared_ptr<ZTCategory>> categories;
        // The virtual folder of one name component below folder, made or
        // turned into one; nullptr when that would lose a listed entry or
        // content not yet uploaded.
        auto virtualFolder = [&](const ZTItemPtr& folder, const QString& component) -> ZTItemPtr {
            ZTItemPtr c = childrenOf(folder).value(ZTItem::nameKey(component));
            if (!c) {
                c = std::dynamic_pointer_cast<ZTItem>(
                    insertNewItemWithDisplayName1(component, QStringLiteral("ZTItem"), kSyncEntryVirtual, ctx));
                if (!c) return nullptr;
                c->setIsDir(true);
                c->setTemp(false);
                c->setSelected(true);
                giveBacking(c, component, true);
                adopt(folder, c);
                claimed.insert(c->objectID());
                return c;
            }
            if (c->flag() == kSyncEntry) {
                if (claimed.contains(c->objectID()) || ZTUnsentContent::inSubtree(c)) return nullptr;
                // The entry turns into a plain container, so its old children are unlinked. The
                // cached map must go as well, or later lookups would still find them.
                for (const ZTItemPtr& child : c->child()) c->removeChildObject(child);
                kids.remove(c->objectID());
            }
            c->setFlag(kSyncEntryVirtual);
            c->setIsDir(true);
            c->setTemp(false);
            c->setSelected(true);
            // A later entry of this name must not replace the folder that
            // holds the entries listed before it.
            claimed.insert(c->objectID());
            return c;
        };

        for (const ItemDescriptor& d : *entries) {
            const QString name = d.name();
            const unsigned type = d.docType();
            if (type == 0 || !ZTSyncItemParser::isValidEntryName(name)) {
                log::line(QStringLiteral("ERROR: category is nil"));
                log::line(QStringLiteral("merge: skipped entry \"%1\" of document type %2")
                              .arg(name.left(300), d.value(QStringLiteral("doctype")).toString()));
                continue;
            }
            const QStringList parts = name.split(QLatin1Char('/'));
            // Checked before any folder is made, so a refused entry leaves no folders behind.
            if (parts.size() > kMaxEntryComponents) {
                log::line(QStringLiteral("merge: skipped entry \"%1...\": %2 name components, at most %3 are used")
                              .arg(name.left(300))
                              .arg(parts.size())
                              .arg(kMaxEntryComponents));
                continue;
            }
            std::shared_ptr<ZTCategory> category = categories.value(type);
            if (!category) {
                // Only a category that was found is cached; a failed lookup is tried again for the
                // next entry of that type.
                category = categoryWithType(type);
                if (category) categories.insert(type, category);
            }
            if (!category) {
                log::line(QStringLiteral("ERROR: category is nil"));
                continue;
            }
            ZTItemPtr folder = category;
            // For "a/b/c" this runs for "a" and "b" and leaves "c" as the entry itself. A name
            // with one component skips the loop and lands directly in the category. A null folder
            // ends the loop early.
            for (qsizetype i = 0; folder && i + 1 < parts.size(); ++i) folder = virtualFolder(folder, parts[i]);
            if (!folder) {
                log::line(QStringLiteral("merge: skipped entry \"%1\": its folders hold other items").arg(name));
                continue;
            }
            const QString last = parts.last();
            ZTItemPtr s = childrenOf(folder).value(ZTItem::nameKey(last));
            // The first listed wins. If "a/b" came first, "a" is a claimed virtual folder and a
            // later entry "a" is skipped here; if "a" came first, virtualFolder() refuses to
            // convert it for "a/b".
            if (s && claimed.contains(s->objectID())) {
                log::line(QStringLiteral("merge: skipped entry \"%1\": another entry of that name was listed first")
                              .arg(name));
                continue;
            }
            if (s && s->flag() == kSyncEntryVirtual) {
                // The name belonged to a virtual folder and is now an entry of its own. The folder
                // is replaced only if nothing below it still waits for upload.
                if (ZTUnsentContent::inSubtree(s)) {
                    log::line(QStringLiteral("merge: kept the folder %1 for content not yet uploaded; entry skipped")
                                  .arg(s->displayPath()));
                    s->setSelected(true);
                    continue;
                }
                removeItem(s);
                kids.remove(s->objectID());
                kids.remove(folder->objectID());  // read again: another child may carry the name
                // Sends the entry on to the creation below instead of reusing the removed object.
                s = nullptr;
            }
            if (s && s->flag() == kSyncEntry) {
                updateExisting(this, ctx, s, d, Merge::Entry);
                // The descriptor's name is the full "a/b/c", and updateByDescriptor() may just
                // have stored it. The item must carry only its last component, or display paths
                // and lookups by name would break.
                if (parts.size() > 1) s->setName(last);
                s->setSelected(true);
                claimed.insert(s->objectID());
                continue;
            }
            // Nothing there, or an item of another kind, which stays beside it.
            ZTItemPtr item = newSyncItemWithDescriptor1(d, ctx);
            if (!item) continue;
            item->setName(last);
            item->setSelected(true);
            item->setSyncState(SyncStateRemote);
            // The item needs its parent before the next line reads its display path.
            adopt(folder, item);
            // An entry with a single component is backed by a directory. A nested one gets a
            // directory only when its size is negative: "a/b" with size 10 is backed by a file,
            // with size -1 by a directory.
            giveBacking(item, item->displayPath(), parts.size() == 1 || d.size() < 0);
            claimed.insert(item->objectID());
        }
        // One commit covers the whole listing, after all entries are in place.
        commit(ctx);
    });
    return true;
}

// Removes the marked children of a folder but first spares those with unsent content.
// updateSyncItem1() calls it from inside its own performAndWait() on the same context, so that
// call has to allow nesting.
void ZTItemManager::sweepSelectedChildren(const ZTItemPtr& folder) {
    if (!folder) return;
    Context* ctx = submanagedObjectContext();
    ctx->performAndWait([&] {
        const ZTItemPtr f = std::dynamic_pointer_cast<ZTItem>(ctx->object(folder->objectID()));
        if (!f) return;
        for (const ZTItemPtr& c : f->child()) {
            if (!c->selected() || !c->path().isNull() || !ZTUnsentContent::inSubtree(c)) continue;
            log::line(QStringLiteral("merge: kept %1, it holds content not yet on the server").arg(c->displayPath()));
            // Clearing the mark is what saves the child, because removeSelectedChildren() goes by
            // the mark and does not look for unsent content in the subtree. The loop must
            // therefore finish before that call.
            c->setSelected(false);
        }
        f->removeSelectedChildren();
        commit(ctx);
    });
}

}  // namespace zt
