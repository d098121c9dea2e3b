// The permission, owner, sharing and favourites calls of the fake document
// server ("perm1", "perm2", "owner", "favorites").
#include "tools/docserver/HandlerSupport.h"

namespace zt::docserver {
namespace {

// Answers questions about rights, owners and favourites for the item named by the body's docid.
// Nearly every handler starts with the same lookup and refuses an unknown item before going on.
// Rights and ownership are only read, and the lists of grants and owners are gathered by walking
// from the item through its parents to the top. Favourites are the one thing written: a set of
// docids for each user, held in the shared state.
const Entry* itemArg(const CallContext& c) { return c.state.entry(docidArg(c)); }
Reply noSuchItem() { return Reply::error(kNoSuchItem, QStringLiteral("no such item")); }

QJsonArray permInfos(const DocState& state, const Entry& item) {
    QJsonArray out;
    // Climbs until an entry has no parent id or the parent cannot be found. The item's own grants
    // therefore come first and the topmost last, with "inherit" true for everything above the
    // item. Grants are not merged, so one accessor can appear several times.
    for (const Entry* e = &item; e; e = e->parentId.isEmpty() ? nullptr : state.entry(e->parentId))
        for (const Permission& p : e->perms)
            out.append(QJsonObject{{QStringLiteral("accessorid"), p.accessorId},
                                   {QStringLiteral("accessorname"), p.accessorName},
                                   {QStringLiteral("allowvalue"), p.allow},
                                   {QStringLiteral("denyvalue"), p.deny},
                                   {QStringLiteral("inherit"), e != &item}});
    return out;
}

// "perm1" / "check": "result" 0 when the user holds every bit of "perm".
Reply permCheck(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e) return noSuchItem();
    const int perm = c.body.value(QStringLiteral("perm")).toInt(0);
    // Zero has to be refused, because a mask without bits would pass the test below for everyone.
    if (perm <= 0) return Reply::error(kBadArgument, QStringLiteral("bad perm"));
    const int allow = c.state.permissionsOf(c.user->id, e->docid).first;
    // Every asked bit must be present: for perm 6, allow 7 gives result 0, while allow 4 covers
    // just one of the two bits and gives 1.
    return Reply::json({{QStringLiteral("result"), (allow & perm) == perm ? 0 : 1}});
}

// "perm1" / "checkall": the rights of the user named in the body.
Reply permCheckAll(CallContext& c) {
    const Entry* e = itemArg(c);
    const QString userId = c.body.value(QStringLiteral("userid")).toString();
    if (!e) return noSuchItem();
    // Checked separately so that an unknown user is an error and not mistaken for one without
    // rights.
    if (!c.state.userById(userId)) return Reply::error(kBadArgument, QStringLiteral("no such user"));
    // The rights are those of the user in the body, not of the caller, and both masks are returned
    // unjudged.
    const auto [allow, deny] = c.state.permissionsOf(userId, e->docid);
    return Reply::json({{QStringLiteral("allowvalue"), allow}, {QStringLiteral("denyvalue"), deny}});
}

Reply permLinkTemplate(CallContext& c) {
    return Reply::json({{QStringLiteral("allowperm"), c.state.internalLinkAllowPerm},
                        {QStringLiteral("limitexpiredays"), 30}});
}

Reply permShareConfig(CallContext& c) { return Reply::json(c.state.shareConfig); }

// "perm1" / "list" and "perm2" / "get": the grants on the item and above it.
Reply permList(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e) return noSuchItem();
    // Tested after the lookup, so a missing item is reported as missing and not as forbidden.
    if (!c.state.isOwner(c.user->id, e->docid)) return Reply::error(kErrNoPermission, QStringLiteral("not the owner"));
    return Reply::json({{QStringLiteral("perminfos"), permInfos(c.state, *e)}});
}

// "owner" / "get": the space's owner, then the item's own owners.
Reply ownerGet(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e) return noSuchItem();
    QStringList ids;
    for (const Entry* x = e; x; x = x->parentId.isEmpty() ? nullptr : c.state.entry(x->parentId)) {
        for (const QString& id : x->owners)
            if (!ids.contains(id)) ids.append(id);
        // Reached at the topmost entry, after the other owners are collected, hence the prepend.
        // With owners u2 on the item, u3 and u2 on its folder and u1 owning the space, the result
        // is u1, u2, u3. An id already in the list keeps its place.
        if (x->parentId.isEmpty() && !ids.contains(x->ownerId)) ids.prepend(x->ownerId);
    }
    QJsonArray infos;
    for (const QString& id : ids) {
        const User* u = c.state.userById(id);
        // An owner id without a user record is still listed, with an empty name.
        infos.append(QJsonObject{{QStringLiteral("userid"), id}, {QStringLiteral("name"), u ? u->name : QString()}});
    }
    return Reply::json({{QStringLiteral("ownerinfos"), infos}});
}

Reply ownerCheck(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e) return noSuchItem();
    return Reply::json({{QStringLiteral("isowner"), c.state.isOwner(c.user->id, e->docid)}});
}

Reply favoriteAdd(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e) return noSuchItem();
    // The index operator creates the user's set on first use, and adding the same docid twice
    // changes nothing.
    c.state.favorites[c.user->id].insert(e->docid);
    return Reply::empty();
}

Reply favoriteDelete(CallContext& c) {
    const Entry* e = itemArg(c);
    if (!e) return noSuchItem();
    // Removing an item that is not a favourite also succeeds.
    c.state.favorites[c.user->id].remove(e->docid);
    return Reply::empty();
}

// "favorites" / "check": an array with one object per docid asked about.
Reply favoriteCheck(CallContext& c) {
    const QJsonValue ids = c.body.value(QStringLiteral("docids"));
    if (!ids.isArray()) return Reply::error(kBadArgument, QStringLiteral("bad docids"));
    // value() gives an empty set for a user without favourites and, unlike the index operator,
    // adds no entry.
    const QSet<QString> mine = c.state.favorites.value(c.user->id);
    QJsonArray out;
    for (const QJsonValue& v : ids.toArray()) {
        const QString docid = v.toString();
        // One unknown docid fails the whole request, and the answers gathered so far are dropped.
        // Otherwise the output keeps the order and the duplicates of the request.
        if (!c.state.entry(docid)) return noSuchItem();
        out.append(QJsonObject{{QStringLiteral("docid"), docid}, {QStringLiteral("favorited"), mine.contains(docid)}});
    }
    // The reply's top level is the array itself, not an object around it.
    return Reply::jsonArray(out);
}

}  // namespace

void registerSharingHandlers(DocServer& s) {
    const QString perm1 = QStringLiteral("perm1");
    s.setHandler(perm1, QStringLiteral("check"), permCheck);
    s.setHandler(perm1, QStringLiteral("checkall"), permCheckAll);
    s.setHandler(perm1, QStringLiteral("getinternallinktemplate"), permLinkTemplate);
    s.setHandler(perm1, QStringLiteral("getsharedocconfig"), permShareConfig);
    s.setHandler(perm1, QStringLiteral("list"), permList);
    // The same handler serves both names, so a change to permList affects both calls.
    s.setHandler(QStringLiteral("perm2"), QStringLiteral("get"), permList);
    s.setHandler(QStringLiteral("owner"), QStringLiteral("get"), ownerGet);
    s.setHandler(QStringLiteral("owner"), QStringLiteral("check"), ownerCheck);
    s.setHandler(QStringLiteral("favorites"), QStringLiteral("add"), favoriteAdd);
    s.setHandler(QStringLiteral("favorites"), QStringLiteral("delete"), favoriteDelete);
    s.setHandler(QStringLiteral("favorites"), QStringLiteral("check"), favoriteCheck);
}

}  // namespace zt::docserver
