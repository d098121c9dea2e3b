// The document calls of the fake document server ("entrydoc2", "file", "dir",
// "autolock"), one handler per service and method, and the registration of
// every built-in call. A new call is one more function and one more line in
// its file's register function.
#include "tools/docserver/HandlerSupport.h"

namespace zt::docserver {
namespace {

// The answer does not depend on the context, so this handler also works when c.user is null. The
// handlers below that use c.user dereference it without a check and must only run for a call that
// has a user.
Reply ping(CallContext&) { return Reply::empty(); }

// Null when the body's "docid" is missing or names nothing, so every caller tests the result
// before using it. The pointer leads into the model's own entry: read what is needed from it
// before a call that removes or moves the item. Handlers that change an entry in place fetch a
// mutable one from c.state.entry instead.
const Entry* itemArg(const CallContext& c) { return c.state.entry(docidArg(c)); }

Reply noSuchItem() { return Reply::error(kNoSuchItem, QStringLiteral("no such item")); }

// ondup: 1 refuses a taken name, 2 picks a free one, 3 keeps the name (the
// existing item is answered, or replaced by an upload).
enum Ondup { kRefuse = 1, kRename = 2, kReplace = 3 };

// A slash is refused because name paths join names with "/", so a name holding one could not be
// told from two levels. The check is on the text alone; whether the name is already taken is left
// to the caller.
bool validName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

// "entrydoc2" / "get": the entry documents the user sees, by "doctype" (0 = all).
Reply entriesGet(CallContext& c) {
    const QJsonValue type = c.body.value(QStringLiteral("doctype"));
    // A missing "doctype" passes and becomes 0 below, which lists every type. A value that is
    // present but not a number, such as "2" in quotes or null, is refused instead of quietly
    // widening the answer to all spaces.
    if (!type.isUndefined() && !type.isDouble()) return Reply::error(kBadArgument, QStringLiteral("bad doctype"));
    QJsonArray infos;
    for (const Entry* e : c.state.spacesOf(c.user->id, type.toInt(0))) infos.append(describe(*e, c.user->id));
    return Reply::json({{QStringLiteral("docinfos"), infos}});
}

// "entrydoc2" / "getdocinfo": the entry document of an id (its first 38 characters).
Reply entryDocInfo(CallContext& c) {
    const Entry* e = itemArg(c);
    // Only an entry document has no parent, so the id of a folder or file below one gets the same
    // answer as an unknown id.
    if (!e || !e->parentId.isEmpty()) return noSuchItem();
    return Reply::json({{QStringLiteral("docid"), e->docid},
                        {QStringLiteral("doctype"), e->doctype},
                        {QStringLiteral("typename"), e->typeName},
                        {QStringLiteral("name"), e->name}});
}

// "entrydoc2" / "getuserquota": one entry per personal space of the user.
Reply entryQuota(CallContext& c) {
    QJsonArray infos;
    // Type 1 limits the sum to personal spaces. Each space is answered with the user's whole
    // quota, since the limit is kept per user and not per space.
    for (const Entry* space : c.state.spacesOf(c.user->id, 1)) {
        qint64 used = 0;
        QList<const Entry*> pending{space};
        // The tree is walked with a list used as a stack, so deep nesting costs no recursion. The
        // order of visits does not matter for a sum.
        while (!pending.isEmpty()) {
            const Entry* e = pending.takeLast();
            // Folders carry size -1 and must be left out. A space with one subfolder and files of
            // 100 and 50 bytes gives 150; adding the two folders as well would give 148.
            if (!e->isDir) used += e->size;
            pending += c.state.children(e->docid);
        }
        infos.append(QJsonObject{{QStringLiteral("docid"), space->docid},
                                 {QStringLiteral("quota"), c.user->quota},
                                 {QStringLiteral("used"), used}});
    }
    return Reply::json({{QStringLiteral("quotainfos"), infos}});
}

// "dir" / "list": folders, then files, of a folder.
Reply dirList(CallContext& c) {
    const Entry* dir = itemArg(c);
    if (!dir || !dir->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
    QJsonArray dirs, files;
    // The conditional picks one of the two arrays itself, not a copy, so the append lands in the
    // answer. Within each array the order is the one children() returns.
    for (const Entry* e : c.state.children(dir->docid)) (e->isDir ? dirs : files).append(describe(*e, c.user->id));
    return Reply::json({{QStringLiteral("dirs"), dirs}, {QStringLiteral("files"), files}});
}

// "dir" / "create": a new folder, "ondup" as above.
Reply dirCreate(CallContext& c) {
    const QString parent = docidArg(c);
    QString name = c.body.value(QStringLiteral("name")).toString();
    if (!validName(name)) return Reply::error(kBadArgument, QStringLiteral("bad name"));
    const Entry* p = c.state.entry(parent);
    if (!p || !p->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
    // "ondup" is read only when the name is taken, so a missing or odd value does no harm
    // otherwise. On a clash, a missing or non-numeric value counts as 1 and refuses.
    if (const Entry* taken = c.state.childNamed(parent, name)) {
        const int ondup = c.body.value(QStringLiteral("ondup")).toInt(kRefuse);
        // Only an existing folder can stand in for the one asked for. If a file holds the name,
        // ondup 3 falls through to the refusal on the next line, so the caller is never handed a
        // file as its new folder.
        if (ondup == kReplace && taken->isDir) return Reply::json(describe(*taken, c.user->id));
        if (ondup != kRename) return Reply::error(kNameTaken, QStringLiteral("name taken"));
        // Passing false puts the number at the very end, because a dot in a folder name starts no
        // extension: a taken "v1.2" becomes "v1.2 (1)" if that is free.
        name = c.state.freeName(parent, name, false);
    }
    const QString docid = c.state.addFolder(parent, name);
    // The new folder is looked up again by its id because addFolder returns only the docid, while
    // the answer needs the revision and times the model gave it.
    return Reply::json(describe(*c.state.entry(docid), c.user->id));
}

// "file" / "attribute" and "dir" / "attribute".
QJsonObject attributes(const Entry& e) {
    // These fields are shared by files and folders. A folder's "size" is the -1 stored in its
    // entry, not the total of its contents, which "dir" / "size" works out.
    return {{QStringLiteral("name"), e.name},
            {QStringLiteral("size"), e.size},
            {QStringLiteral("creator"), e.creator},
            {QStringLiteral("create_time"), e.createTime},
            {QStringLiteral("editor"), e.editor},
            {QStringLiteral("modified"), e.modified},
            {QStringLiteral("csflevel"), e.csflevel},
            {QStringLiteral("site"), QStringLiteral("local")}};
}

Reply fileAttribute(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    QJsonObject o = describe(*e, c.user->id);
    const QJsonObject extra = attributes(*e);
    // insert replaces a key that is already there. "name", "size" and "modified" occur in both
    // objects, but both take them from the same entry, so the merge loses nothing; the lock-aware
    // "attr" comes from describe alone.
    for (auto it = extra.begin(); it != extra.end(); ++it) o.insert(it.key(), it.value());
    return Reply::json(o);
}

Reply dirAttribute(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e || !e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
    return Reply::json(attributes(*e));
}

// "file" / "metadata".
Reply fileMetadata(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    return Reply::json({{QStringLiteral("docid"), e->docid},
                        {QStringLiteral("name"), e->name},
                        {QStringLiteral("rev"), e->rev},
                        {QStringLiteral("size"), e->size},
                        {QStringLiteral("modified"), e->modified},
                        {QStringLiteral("editor"), e->editor},
                        {QStringLiteral("client_mtime"), e->clientMtime},
                        {QStringLiteral("csflevel"), e->csflevel}});
}

// "file" / "convertpath": the names from the entry document down.
Reply fileConvertPath(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e) return noSuchItem();
    // The path starts with the entry document's name, the same form "getinfobypath" takes, so the
    // answer can be sent back there to find the item among the user's spaces.
    return Reply::json({{QStringLiteral("namepath"), c.state.namePath(e->docid)}});
}

// "file" / "revisions": a JSON array, newest first.
Reply fileRevisions(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    QJsonArray out;
    // Revisions are stored oldest first, hence the reverse walk. A revision keeps no name of its
    // own, so after a rename all of them are listed under the file's present name.
    for (auto it = e->revisions.crbegin(); it != e->revisions.crend(); ++it)
        out.append(QJsonObject{{QStringLiteral("rev"), it->rev},
                               {QStringLiteral("name"), e->name},
                               {QStringLiteral("size"), it->size},
                               {QStringLiteral("modified"), it->modified},
                               {QStringLiteral("editor"), it->editor}});
    return Reply::jsonArray(out);
}

// "file" / "restorerevision": the old content becomes a new revision.
Reply fileRestoreRevision(CallContext& c) {
    Entry* e = c.state.entry(docidArg(c));
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    // Restoring changes the content, so it obeys the lock as an edit would: the holder may
    // restore, and so may anyone while the file is unlocked.
    if (!e->lockerId.isEmpty() && e->lockerId != c.user->id) return lockedReply(c.state, *e);
    const QString rev = c.body.value(QStringLiteral("rev")).toString();
    // This points into the file's own revision list, so it may be used only until updateFile adds
    // to that list.
    const Revision* old = nullptr;
    for (const Revision& r : e->revisions)
        if (r.rev == rev) old = &r;
    if (!old) return Reply::error(kNoSuchItem, QStringLiteral("no such revision"));
    // The bytes are copied out before the update, which leaves nothing depending on the old
    // revision's place in the list.
    const std::optional<QByteArray> content = c.state.object(old->objectKey);
    // The history is not rewound: restoring the first of three revisions leaves four, the newest
    // with the first one's content and a fresh rev.
    const QString newRev = c.state.updateFile(e->docid, content.value_or(QByteArray()));
    // Looked up again so that the answer is built from the entry as it stands after the update,
    // with its new size and time.
    e = c.state.entry(docidArg(c));
    return Reply::json({{QStringLiteral("rev"), newRev},
                        {QStringLiteral("name"), e->name},
                        {QStringLiteral("size"), e->size},
                        {QStringLiteral("modified"), e->modified}});
}

// "file" / "getsuggestname" and "dir" / "getsuggestname": a free name in a folder.
Reply suggestName(CallContext& c, bool isFile) {
    // Here "docid" names the folder to search, not the item to be named. The suggestion reserves
    // nothing, so a later create can still find the name taken. For a taken "a.txt", a file is
    // offered "a (1).txt" and a folder "a.txt (1)".
    const Entry* parent = itemArg(c);
    const QString name = c.body.value(QStringLiteral("name")).toString();
    if (!parent || !parent->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
    if (!validName(name)) return Reply::error(kBadArgument, QStringLiteral("bad name"));
    return Reply::json({{QStringLiteral("name"), c.state.freeName(parent->docid, name, isFile)}});
}
// A handler takes only the context, so thin wrappers like these two fix the file or folder flag
// for each service. The delete, rename and move pairs below do the same.
Reply fileSuggestName(CallContext& c) { return suggestName(c, true); }
Reply dirSuggestName(CallContext& c) { return suggestName(c, false); }

// "file" / "getinfobypath": the item at a name path.
Reply fileInfoByPath(CallContext& c) {
    const QString path = c.body.value(QStringLiteral("namepath")).toString();
    // The search covers only the spaces this user sees, so a path into another space is answered
    // like one that does not exist.
    const Entry* e = c.state.entryAtNamePath(c.user->id, path);
    if (!e) return noSuchItem();
    QJsonObject o = describe(*e, c.user->id);
    // The caller knows only a path here, and describe does not say whether the item is a folder,
    // so that is added.
    o.insert(QStringLiteral("isdir"), e->isDir);
    return Reply::json(o);
}

// "file" / "delete" and "dir" / "delete".
Reply removeItem(CallContext& c, bool isDir) {
    const Entry* e = itemArg(c);
    // The kind must match the service: "file" / "delete" on a folder's id finds nothing. Entry
    // documents have no parent and are refused too, so a whole space cannot be deleted through
    // this call.
    if (!e || e->isDir != isDir || e->parentId.isEmpty()) return noSuchItem();
    // For a file this checks the file itself, for a folder everything beneath it. One file locked
    // by someone else stops the whole deletion before anything is removed; the user's own locks do
    // not count.
    const QList<const Entry*> locked = c.state.lockedBelow(e->docid, c.user->id);
    if (!locked.isEmpty()) return lockedReply(c.state, *locked.first());
    c.state.remove(e->docid);
    return Reply::empty();
}
Reply fileDelete(CallContext& c) { return removeItem(c, false); }
Reply dirDelete(CallContext& c) { return removeItem(c, true); }

// "file" / "rename" and "dir" / "rename"; "ondup" 2 picks a free name.
Reply renameItem(CallContext& c, bool isDir) {
    Entry* e = c.state.entry(docidArg(c));
    const QString wanted = c.body.value(QStringLiteral("name")).toString();
    if (!e || e->isDir != isDir || e->parentId.isEmpty()) return noSuchItem();
    if (!validName(wanted)) return Reply::error(kBadArgument, QStringLiteral("bad name"));
    // Renaming a folder alters the name path of every file in it, so a lock held by someone else
    // anywhere below blocks it, as it would for a single file.
    const QList<const Entry*> locked = c.state.lockedBelow(e->docid, c.user->id);
    if (!locked.isEmpty()) return lockedReply(c.state, *locked.first());
    QString name = wanted;
    const Entry* taken = c.state.childNamed(e->parentId, wanted);
    // An item may be given the name it already has; without the comparison with e it would clash
    // with itself. Any "ondup" other than 2 refuses a real clash, including 3, so a rename never
    // replaces another item.
    if (taken && taken != e) {
        if (c.body.value(QStringLiteral("ondup")).toInt(kRefuse) != kRename)
            return Reply::error(kNameTaken, QStringLiteral("name taken"));
        name = c.state.freeName(e->parentId, wanted, !isDir);
    }
    // The entry is edited in place and keeps its docid, because ids are built from the parent's id
    // and not from names. Its revision and content stay as they are; only the name and "modified"
    // change.
    e->name = name;
    e->modified = DocState::nowMicros();
    return Reply::json({{QStringLiteral("name"), name}});
}
Reply fileRename(CallContext& c) { return renameItem(c, false); }
Reply dirRename(CallContext& c) { return renameItem(c, true); }

// "file" / "move" and "dir" / "move": into "destparent"; the id changes.
Reply moveItem(CallContext& c, bool isDir) {
    const Entry* e = itemArg(c);
    const QString dest = c.body.value(QStringLiteral("destparent")).toString();
    // Moving an entry document is refused, as it has no parent to leave. The checks run from here
    // to the name clash before the model is touched, so a refused move changes nothing.
    if (!e || e->isDir != isDir || e->parentId.isEmpty()) return noSuchItem();
    const Entry* target = c.state.entry(dest);
    if (!target || !target->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
    const QList<const Entry*> locked = c.state.lockedBelow(e->docid, c.user->id);
    if (!locked.isEmpty()) return lockedReply(c.state, *locked.first());
    // There is no "ondup" here: a clash always refuses. The item itself counts as well, so a move
    // into the folder it already lies in is answered as a taken name.
    if (c.state.childNamed(dest, e->name)) return Reply::error(kNameTaken, QStringLiteral("name taken"));
    // Copied before the move, since the entry gets a new id there and e must not be read
    // afterwards.
    const QString name = e->name;
    const QString moved = c.state.move(e->docid, dest);
    // Both ids were found above, so an empty result is taken to mean that the destination is the
    // item itself or lies below it.
    if (moved.isEmpty()) return Reply::error(kBadArgument, QStringLiteral("cannot move into itself"));
    return Reply::json({{QStringLiteral("docid"), moved}, {QStringLiteral("name"), name}});
}
Reply fileMove(CallContext& c) { return moveItem(c, false); }
Reply dirMove(CallContext& c) { return moveItem(c, true); }

// "dir" / "size": counts and bytes below a folder; no recycle bin here.
Reply dirSize(CallContext& c) {
    const Entry* dir = itemArg(c);
    if (!dir || !dir->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
    qint64 files = 0, dirs = 0, total = 0;
    // The walk starts from the children, so the folder asked about is not counted. With a 100-byte
    // file and one subfolder holding a 50-byte file, the answer is 2 files, 1 folder and 150
    // bytes.
    QList<const Entry*> pending = c.state.children(dir->docid);
    while (!pending.isEmpty()) {
        const Entry* e = pending.takeLast();
        if (e->isDir) {
            ++dirs;
            pending += c.state.children(e->docid);
        } else {
            ++files;
            total += e->size;
        }
    }
    return Reply::json({{QStringLiteral("filenum"), files},
                        {QStringLiteral("dirnum"), dirs},
                        {QStringLiteral("totalsize"), total},
                        {QStringLiteral("recyclesize"), -1}});
}

// "file" / "read": "length" bytes from "offset" of the current revision.
Reply fileRead(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    // The default of -1 lets one test catch missing, non-numeric and negative values alike. An
    // offset or length of 0 is valid.
    const qint64 offset = c.body.value(QStringLiteral("offset")).toInteger(-1);
    const qint64 length = c.body.value(QStringLiteral("length")).toInteger(-1);
    if (offset < 0 || length < 0) return Reply::error(kBadArgument, QStringLiteral("bad range"));
    const QByteArray content = c.state.object(e->objectKey).value_or(QByteArray());
    // mid cuts the range to what exists: of 10 bytes, offset 8 with length 5 yields the last 2. An
    // offset past the end gives an empty body with status 200, so a client can read in blocks
    // until one comes back short.
    return Reply{200, content.mid(offset, length), "application/octet-stream"};
}

// "file" / "osdownload": the auth request of a download from object storage.
Reply fileDownloadAuth(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    // The array holds the HTTP method, the URL and then a header line, in that order. The URL
    // names the current revision's object by its key and not the docid, and "rev" in the answer
    // tells which revision that is.
    QJsonArray auth{QStringLiteral("GET"), c.baseUrl + QStringLiteral("/oss/") + e->objectKey,
                    QStringLiteral("Authorization: ZT demo-signature")};
    return Reply::json({{QStringLiteral("authrequest"), auth},
                        {QStringLiteral("rev"), e->rev},
                        {QStringLiteral("size"), e->size},
                        {QStringLiteral("name"), e->name}});
}

// The display name is looked up from the holder's id at the time of asking, while the account was
// stored when the lock was taken. With no lock, or a holder the model does not know, the display
// name is empty.
QJsonObject lockInfo(const DocState& state, const Entry& e) {
    const User* holder = state.userById(e.lockerId);
    return {{QStringLiteral("docid"), e.docid},
            {QStringLiteral("islocked"), !e.lockerId.isEmpty()},
            {QStringLiteral("lockername"), holder ? holder->name : QString()},
            {QStringLiteral("lockeraccount"), e.lockedBy},
            {QStringLiteral("lockerid"), e.lockerId}};
}

// "autolock" / "getlockinfo".
Reply lockGetInfo(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    return Reply::json(lockInfo(c.state, *e));
}

// "autolock" / "trylock": "force" takes over a lock someone else holds.
Reply lockTry(CallContext& c) {
    Entry* e = c.state.entry(docidArg(c));
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    const bool force = c.body.value(QStringLiteral("force")).toBool(false);
    // Taking a lock one already holds succeeds again, so repeating the call is harmless. "force"
    // matters only when someone else is the holder; if it is missing or not a boolean it counts as
    // false.
    if (!e->lockerId.isEmpty() && e->lockerId != c.user->id && !force) return lockedReply(c.state, *e);
    // Id and account are set together and cleared together in lockRelease. The id alone decides
    // whether a file is locked and by whom; the account is there for messages and answers.
    e->lockerId = c.user->id;
    e->lockedBy = c.user->account;
    QJsonObject o = lockInfo(c.state, *e);
    o.insert(QStringLiteral("issucceed"), true);
    return Reply::json(o);
}

// "autolock" / "unlock": only the holder unlocks; an unlocked file is fine.
Reply lockRelease(CallContext& c) {
    Entry* e = c.state.entry(docidArg(c));
    if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
    if (!e->lockerId.isEmpty() && e->lockerId != c.user->id) return lockedReply(c.state, *e);
    e->lockerId.clear();
    e->lockedBy.clear();
    return Reply::empty();
}

// "autolock" / "getdirlockinfo": whether others lock files below a folder, and those files.
Reply lockDirInfo(CallContext& c) {
    const Entry* dir = itemArg(c);
    if (!dir || !dir->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such folder"));
    QJsonArray infos;
    // The user's own locks are left out, so a folder in which only this user has locked files is
    // answered with "islocked" false and an empty list.
    for (const Entry* e : c.state.lockedBelow(dir->docid, c.user->id)) {
        QJsonObject o = lockInfo(c.state, *e);
        o.insert(QStringLiteral("namepath"), c.state.namePath(e->docid));
        infos.append(o);
    }
    return Reply::json({{QStringLiteral("islocked"), !infos.isEmpty()}, {QStringLiteral("lockinfos"), infos}});
}

// "autolock" / "refresh": no listed file may be locked by someone else.
Reply lockRefresh(CallContext& c) {
    const QJsonValue list = c.body.value(QStringLiteral("lockinfos"));
    if (!list.isArray()) return Reply::error(kBadArgument, QStringLiteral("bad lockinfos"));
    // The list is only checked and no lock is changed or taken. The first unknown or
    // foreign-locked file ends the call with its error; unlocked files pass, and so does an empty
    // list.
    for (const QJsonValue& v : list.toArray()) {
        const Entry* e = c.state.entry(v.toObject().value(QStringLiteral("docid")).toString());
        if (!e || e->isDir) return Reply::error(kNoSuchItem, QStringLiteral("no such file"));
        if (!e->lockerId.isEmpty() && e->lockerId != c.user->id) return lockedReply(c.state, *e);
    }
    return Reply::empty();
}

}  // namespace

// The service and method texts are what clients send, so they must match exactly. Both the "file"
// and the "dir" form of a shared call need their own line here.
void registerDocumentHandlers(DocServer& s) {
    const QString entrydoc = QStringLiteral("entrydoc2"), file = QStringLiteral("file"), dir = QStringLiteral("dir"),
                  autolock = QStringLiteral("autolock");
    s.setHandler(entrydoc, QStringLiteral("get"), entriesGet);
    s.setHandler(entrydoc, QStringLiteral("getdocinfo"), entryDocInfo);
    s.setHandler(entrydoc, QStringLiteral("getuserquota"), entryQuota);
    s.setHandler(file, QStringLiteral("attribute"), fileAttribute);
    s.setHandler(file, QStringLiteral("metadata"), fileMetadata);
    s.setHandler(file, QStringLiteral("convertpath"), fileConvertPath);
    s.setHandler(file, QStringLiteral("revisions"), fileRevisions);
    s.setHandler(file, QStringLiteral("restorerevision"), fileRestoreRevision);
    s.setHandler(file, QStringLiteral("getsuggestname"), fileSuggestName);
    s.setHandler(file, QStringLiteral("getinfobypath"), fileInfoByPath);
    s.setHandler(file, QStringLiteral("delete"), fileDelete);
    s.setHandler(file, QStringLiteral("rename"), fileRename);
    s.setHandler(file, QStringLiteral("move"), fileMove);
    s.setHandler(file, QStringLiteral("read"), fileRead);
    s.setHandler(file, QStringLiteral("osdownload"), fileDownloadAuth);
    s.setHandler(dir, QStringLiteral("list"), dirList);
    s.setHandler(dir, QStringLiteral("create"), dirCreate);
    s.setHandler(dir, QStringLiteral("attribute"), dirAttribute);
    s.setHandler(dir, QStringLiteral("size"), dirSize);
    s.setHandler(dir, QStringLiteral("getsuggestname"), dirSuggestName);
    s.setHandler(dir, QStringLiteral("delete"), dirDelete);
    s.setHandler(dir, QStringLiteral("rename"), dirRename);
    s.setHandler(dir, QStringLiteral("move"), dirMove);
    s.setHandler(autolock, QStringLiteral("getlockinfo"), lockGetInfo);
    s.setHandler(autolock, QStringLiteral("trylock"), lockTry);
    s.setHandler(autolock, QStringLiteral("unlock"), lockRelease);
    s.setHandler(autolock, QStringLiteral("getdirlockinfo"), lockDirInfo);
    s.setHandler(autolock, QStringLiteral("refresh"), lockRefresh);
}

// "ping" has no method, so it is registered under an empty one, and it alone here passes false as
// the last argument where the document calls keep the default.
void registerStandardHandlers(DocServer& s) {
    s.setHandler(QStringLiteral("ping"), QString(), ping, false);
    registerDocumentHandlers(s);
    registerAccountHandlers(s);
    registerSharingHandlers(s);
    registerUploadHandlers(s);
    registerMultipartHandlers(s);
}

}  // namespace zt::docserver
