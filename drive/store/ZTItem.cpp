/*
 * Works out paths for the nodes of the item tree, finds children by name, flips and acts on their
 * selection marks, and copies server values into them. A merge marks the children it wants to
 * keep, flips the marks, and lets the removal step take those still marked. That step hands them
 * to the remover installed for the item's store, then to the general one, and otherwise deletes
 * them in their own context. The removers are the state shared between items and sit behind one
 * mutex; the loops that look up, flip or remove children run inside the context's performAndWait.
 */
#include "drive/store/ZTItem.h"

#include "drive/store/NSMutableDictionary+Descriptor.h"
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileUpload.h"

#include <map>
#include <mutex>

namespace zt {

namespace {

// Guards both the general remover and the map by store. It is held just long enough to swap or
// copy a remover, not while one runs, so a remover may call setRemover() without a deadlock.
std::mutex g_removerMutex;
ZTItem::Remover g_remover;
// Object ids repeat from store to store, so each store's items go to its own remover.
std::map<const objectstore::Store*, ZTItem::Remover> g_storeRemovers;

// Both sides are composed first, so "é" as one code point equals "e" followed by a combining
// accent, and "É" equals both.
bool sameName(const QString& a, const QString& b) {
    return a.normalized(QString::NormalizationForm_C).compare(b.normalized(QString::NormalizationForm_C),
                                                              Qt::CaseInsensitive) == 0;
}

}  // namespace

QString ZTItem::nameKey(const QString& name) {
    // The same folding as a case-insensitive compare: code point by code point.
    const QString nfc = name.normalized(QString::NormalizationForm_C);
    QString key;
    key.reserve(nfc.size());
    // Going through UTF-32 folds a character outside the 16-bit range as a whole, not as two
    // surrogates. The folding maps one code point to one, so "ß" does not become "ss".
    for (char32_t c : nfc.toUcs4()) {
        const char32_t folded = QChar::toCaseFolded(c);
        if (QChar::requiresSurrogates(folded)) {
            key.append(QChar(QChar::highSurrogate(folded)));
            key.append(QChar(QChar::lowSurrogate(folded)));
        } else {
            key.append(QChar(char16_t(folded)));
        }
    }
    return key;
}

namespace {

// A missing key and a null value both count as not sent, which lets updateByDescriptor() leave the
// stored value alone.
bool present(const QVariantMap& d, const QString& key) {
    auto it = d.constFind(key);
    return it != d.constEnd() && it->isValid() && !it->isNull();
}

// Server values are read as integers in one way everywhere.
qint64 integerValue(const QVariantMap& d, const QString& key) { return ItemDescriptor::integerValue(d.value(key)); }

}  // namespace

ZTItemPtr ZTItem::parent() const { return std::dynamic_pointer_cast<ZTItem>(toOne(QStringLiteral("parent"))); }

// Returns a separate list, so callers can unlink or delete children while looping over it.
QList<ZTItemPtr> ZTItem::child() const {
    QList<ZTItemPtr> out;
    for (const auto& o : toMany(QStringLiteral("child")))
        if (auto i = std::dynamic_pointer_cast<ZTItem>(o)) out.append(i);
    return out;
}

std::shared_ptr<ZTFileCache> ZTItem::ztFileCache() const {
    return std::dynamic_pointer_cast<ZTFileCache>(toOne(QStringLiteral("ztFileCache")));
}

void ZTItem::setZtFileCache(const std::shared_ptr<ZTFileCache>& c) { setToOne(QStringLiteral("ztFileCache"), c); }

std::shared_ptr<ZTFileUpload> ZTItem::ztFileUpload() const {
    return std::dynamic_pointer_cast<ZTFileUpload>(toOne(QStringLiteral("ztFileUpload")));
}

void ZTItem::setZtFileUpload(const std::shared_ptr<ZTFileUpload>& u) { setToOne(QStringLiteral("ztFileUpload"), u); }

// "/a//b/" gives "/", "a", "b", while "a/b" gives "a", "b". The leading slash counts as a
// component, and the depth count in changeAllParentDirBackup() depends on that.
QStringList ZTItem::pathComponents(const QString& path) {
    QStringList out;
    if (path.startsWith(QLatin1Char('/'))) out << QStringLiteral("/");
    out << path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return out;
}

// Climbs to the root by recursion. A null path anywhere above makes the result null too, so a
// detached branch never yields a partial path. The slash test avoids "//a" directly below the
// root.
QString ZTItem::displayPath() const {
    ZTItemPtr p = parent();
    if (!p) return {};
    QString base = p->displayPath();
    if (base.isNull()) return {};
    return base.endsWith(QLatin1Char('/')) ? base + name() : base + QLatin1Char('/') + name();
}

// The entity kind is tested before the flag, so a ZTFile is a document whatever its flag says.
quint64 ZTItem::itemType() const {
    if (isKindOf(QStringLiteral("ZTRoot")) || isKindOf(QStringLiteral("ZTCategory"))) return ItemTypeContainer;
    if (isKindOf(QStringLiteral("ZTFile")) || isKindOf(QStringLiteral("ZTDirectory"))) return ItemTypeDocument;
    const QString f = flag();
    if (f == QLatin1String("syncFile") || f == QLatin1String("syncDirectory") || f == QLatin1String("syncEntry"))
        return ItemTypeSync;
    if (f == QLatin1String("syncEntryVirtual")) return ItemTypeContainer;
    if (f == QLatin1String("File")) return ItemTypeDocument;
    return 0;
}

ZTItemPtr ZTItem::fetchChildWithName(const QString& name) {
    ZTItemPtr found;
    managedObjectContext()->performAndWait([&] {
        for (const ZTItemPtr& c : child()) {
            if (sameName(c->name(), name)) {
                found = c;
                return;
            }
        }
    });
    return found;
}

ZTItemPtr ZTItem::fetchSubItemWithDisplayPath(const QString& displayPath) {
    const QString mine = this->displayPath();
    if (mine.isNull() || displayPath.isNull()) return {};
    const QString wanted = displayPath.normalized(QString::NormalizationForm_C);
    const QString own = mine.normalized(QString::NormalizationForm_C);
    if (!wanted.startsWith(own)) return {};
    auto self = std::static_pointer_cast<ZTItem>(shared_from_this());
    if (wanted == own) return self;
    const QStringList wc = pathComponents(wanted), oc = pathComponents(own);
    const int d = int(wc.size()) - int(oc.size());
    if (d <= 0) return {};
    ZTItemPtr cur = self;
    // With own path "/Docs" (2 components) and wanted "/Docs/a/b" (4), d is 2 and the steps look
    // up wc[2] = "a", then wc[3] = "b". A failed lookup leaves cur null and ends the loop.
    for (int k = 1; k <= d && cur; ++k) cur = cur->fetchChildWithName(wc[oc.size() + k - 1]);
    return cur;
}

void ZTItem::reverseChildrenSelectionByType(quint64 mask) {
    objectstore::Context* ctx = managedObjectContext();
    ctx->performAndWait([&] {
        for (const ZTItemPtr& c : child()) {
            // Passes only when the type has no bit outside the mask. A type of 0 therefore passes
            // every mask.
            if (mask != 0 && (c->itemType() | mask) != mask) continue;
            ctx->refresh(c, true);
            c->setSelected(!c->selected());
        }
    });
}

void ZTItem::reverseChildrenSelection() {
    managedObjectContext()->performAndWait([&] {
        for (const ZTItemPtr& c : child())
            if (c->itemType() != ItemTypeDocument) c->setSelected(!c->selected());
    });
}

void ZTItem::setRemover(Remover remover) {
    std::lock_guard l(g_removerMutex);
    g_remover = std::move(remover);
}

void ZTItem::setRemover(const objectstore::Store* store, Remover remover) {
    std::lock_guard l(g_removerMutex);
    if (remover)
        g_storeRemovers[store] = std::move(remover);
    else
        g_storeRemovers.erase(store);
}

void ZTItem::removeSelectedChildren() {
    Remover remover;
    {
        // The remover is copied under the lock and called after it is released.
        std::lock_guard l(g_removerMutex);
        auto it = g_storeRemovers.find(&managedObjectContext()->store());
        remover = it != g_storeRemovers.end() ? it->second : g_remover;
    }
    managedObjectContext()->performAndWait([&] {
        const QList<ZTItemPtr> children = child();
        const auto busy = [](const ZTItemPtr& c) {
            const qint64 s = c->syncState();
            return s == SyncStateUploading || s == SyncStatePendingUpload;
        };
        // Counting the busy children once lets each candidate be judged by subtraction. With one
        // uploading child, removing that child leaves 1 - 1 = 0 and rolls up; removing an idle
        // sibling leaves 1 - 0 = 1 and does not.
        qsizetype uploading = 0;
        for (const ZTItemPtr& c : children)
            if (!c->isDeleted() && busy(c)) ++uploading;
        QList<ZTItemPtr> doomed;
        bool lastSyncing = false;
        for (const ZTItemPtr& c : children) {
            // A child with a "path" stays even when it is marked.
            if (c->isDeleted() || !c->selected() || !c->path().isNull()) continue;
            // No sibling other than c is uploading: the folders above roll up.
            lastSyncing = lastSyncing || uploading - (busy(c) ? 1 : 0) == 0;
            doomed << c;
        }
        if (doomed.isEmpty()) return;
        // Every child has the same ancestors: they roll up once.
        if (lastSyncing) changeAllParentDirBackup(doomed.first());
        // The roll-up comes before this because it needs the parent links that removal takes away.
        if (remover) {
            remover(doomed);
            return;
        }
        for (const ZTItemPtr& c : doomed) c->managedObjectContext()->deleteObject(c);
        managedObjectContext()->processPendingChanges();
    });
}

// For "/Docs/a/b.txt" n starts at 4: "/Docs/a" is changed, then "/Docs", and the loop stops at 2
// before reaching "/". An item with a null path has n = 0 and changes nothing.
void ZTItem::changeAllParentDirBackup(const ZTItemPtr& item) {
    if (!item) return;
    qsizetype n = pathComponents(item->displayPath()).size();
    ZTItemPtr cur = item;
    while (n > 2) {
        ZTItemPtr p = cur->parent();
        if (!p) break;
        p->setSyncState(SyncStateLocal);
        ZTBadgePusher::tellFinderSyncTheFileBadge(p->displayPath(), QStringLiteral("local"));
        cur = p;
        --n;
    }
}

// Compares display paths, not pointers, so the item is recognised even when the list holds another
// instance of it.
bool ZTItem::ifTheLastEndSyncing(const ZTItemPtr& item, const QList<ZTItemPtr>& children) {
    const QString own = item ? item->displayPath() : QString();
    for (const ZTItemPtr& c : children) {
        if (!c) continue;
        const QString p = c->displayPath();
        if (p.isNull() || p == own) continue;
        const qint64 s = c->syncState();
        if (s == SyncStateUploading || s == SyncStatePendingUpload) return false;
    }
    return true;
}

void ZTItem::updateByDescriptor(const QVariantMap& d) {
    if (present(d, QStringLiteral("name"))) setName(d.value(QStringLiteral("name")).toString());
    // attr and size are written whenever the server sends them, 0 included:
    // an attribute back to 0 clears the lock bit, an emptied file has size 0.
    if (present(d, QStringLiteral("attr"))) setAttrbute(integerValue(d, QStringLiteral("attr")));
    if (present(d, QStringLiteral("docid"))) setIdentifier(d.value(QStringLiteral("docid")).toString());
    if (present(d, QStringLiteral("size"))) setSize(integerValue(d, QStringLiteral("size")));
    // Reads the stored size, so it also applies when this descriptor sent none. Nothing here sets
    // isDir back to NO.
    if (size() == -1) setIsDir(true);
    const qint64 clientMtime = integerValue(d, QStringLiteral("client_mtime"));
    // Times are compared in whole seconds and only move forward: with 5200000 stored, 5900000 is
    // ignored and 6000000 is taken.
    if (clientMtime != 0 && clientMtime / 1000000 > clientTime() / 1000000) setClientTime(clientMtime);
    const qint64 modified = integerValue(d, QStringLiteral("modified"));
    if (modified != 0) setModifiedTime(modified);
    if (present(d, QStringLiteral("docname"))) {
        QString docname = d.value(QStringLiteral("docname")).toString();
        if (!docname.isEmpty()) setDocname(docname.replace(QLatin1Char('\\'), QLatin1Char('/')));
    }
    if (present(d, QStringLiteral("otag"))) {
        const QString otag = d.value(QStringLiteral("otag")).toString();
        setOtag(otag);
        setRev(otag);
    }
    // Comes after otag on purpose: otag serves as the revision unless the entry carries its own
    // rev, which then wins.
    if (present(d, QStringLiteral("rev"))) setRev(d.value(QStringLiteral("rev")).toString());
}

void ZTItem::setItemFlag(const QString& flag, bool isDir, bool isTemp) {
    setFlag(flag);
    setIsDir(isDir);
    setTemp(isTemp);
}

QDateTime ZTItem::timestampToTime(qint64 microseconds) {
    return QDateTime::fromSecsSinceEpoch(microseconds / 1000000, Qt::UTC);
}

}  // namespace zt
