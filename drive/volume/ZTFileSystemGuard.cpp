/*
 * Sorts a name into forbidden, no-sync or ordinary by testing it against two rule lists loaded
 * from a property list. nameType() asks the process-wide guard, which defaultGuard() builds on
 * first use through initWithPath() and perser(); perser() turns the list entries into predicates.
 * Lookups take no lock, so perser() must not run on a guard that other threads are querying.
 */
#include "drive/volume/ZTFileSystemGuard.h"

#include "platform/bundle/Bundle.h"
#include "platform/bundle/PropertyList.h"

#include <QFileInfo>
#include <mutex>

ZTFileSystemGuard* ZTFileSystemGuard::defaultGuard() {
    static std::unique_ptr<ZTFileSystemGuard> guard;
    static std::once_flag once;
    // Concurrent first callers wait here until the rules are parsed. A missing resource leaves the
    // guard null for the rest of the process, since the lookup is not repeated.
    std::call_once(once, [] {
        const QString path = zt::bundle::pathForResource(QStringLiteral("ZTFileSystemGuard"),
                                                         QStringLiteral("plist"));
        if (!path.isEmpty()) guard = initWithPath(path);
    });
    return guard.get();
}

int ZTFileSystemGuard::nameType(const QString& name) {
    const ZTFileSystemGuard* guard = defaultGuard();
    return guard ? guard->analyseNameType(name) : Ordinary;
}

std::unique_ptr<ZTFileSystemGuard> ZTFileSystemGuard::initWithPath(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return nullptr;
    // std::make_unique cannot reach the private constructor, hence the plain new.
    std::unique_ptr<ZTFileSystemGuard> guard(new ZTFileSystemGuard(path));
    guard->perser();
    return guard;
}

void ZTFileSystemGuard::perser() {
    const std::optional<QVariant> root = zt::plist::readFile(path_);
    // An unreadable file ends up as an empty map: the guard still exists, but both lists are empty
    // and every name is Ordinary.
    const QVariantMap dict = root ? root->toMap() : QVariantMap();
    arrNoSyncPredicates_ = predicatesWithArray(dict.value(QStringLiteral("noSync")).toList());
    arrForbiddenPredicates_ = predicatesWithArray(dict.value(QStringLiteral("forbidden")).toList());
}

QList<ZTFileSystemPredicate> ZTFileSystemGuard::predicatesWithArray(const QVariantList& array) {
    QList<ZTFileSystemPredicate> rules;
    for (const QVariant& v : array)
        if (const auto rule = predicateWithDic(v.toMap())) rules << *rule;
    return rules;
}

std::optional<ZTFileSystemPredicate> ZTFileSystemGuard::predicateWithDic(const QVariantMap& dic) {
    const QVariant label = dic.value(QStringLiteral("label"));
    // A label of another type, such as a number, drops the rule instead of being converted to
    // text.
    if (label.typeId() != QMetaType::QString || label.toString().isEmpty()) return std::nullopt;
    const QVariant type = dic.value(QStringLiteral("type"));
    bool ok = true;
    // With no type, ok stays true and code is 0, a prefix rule. Text such as "2" converts too and
    // means contains, while 7 or -1 keeps the rule in the list as type 4.
    const qint64 code = type.isValid() ? type.toLongLong(&ok) : 0;
    // A type that is not a number in 0..3 gives a rule that never matches.
    const unsigned t = ok && code >= 0 && code <= 3 ? unsigned(code) : 4u;
    return ZTFileSystemPredicate::predicateWithLabel(label.toString(), t);
}

// The order of the loops decides names that match both lists. With a forbidden suffix ".tmp" and a
// no-sync prefix "~", "~a.tmp" is Forbidden and "~a.txt" is NoSync.
int ZTFileSystemGuard::analyseNameType(const QString& name) const {
    for (const ZTFileSystemPredicate& rule : arrForbiddenPredicates_)
        if (rule.matches(name)) return Forbidden;
    for (const ZTFileSystemPredicate& rule : arrNoSyncPredicates_)
        if (rule.matches(name)) return NoSync;
    return Ordinary;
}
