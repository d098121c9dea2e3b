/*
 * Locates the resources folder and serves file paths and translated strings from it. A string
 * lookup settles the language, builds the path of a JSON table below the resources folder and
 * answers from a cache filled on first use, falling back to the key. The overrides, the resolved
 * folder and the cache are function-local statics behind one non-recursive mutex, so no function
 * here may call another that locks while it holds the lock itself. The placeholder formatter at
 * the end uses none of this state.
 */
#include "platform/bundle/Bundle.h"

#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <mutex>

#ifndef ZT_SOURCE_RESOURCES_DIR
#define ZT_SOURCE_RESOURCES_DIR ""
#endif

namespace zt::bundle {
namespace {

const QString kDefaultTable = QStringLiteral("Localizable");

// Guards every static below. Never held while logging.
std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}

QString& overrideDirectory() {
    static QString dir;
    return dir;
}

QString& overrideLanguage() {
    static QString language;
    return language;
}

// The resolved folder, valid while the environment value and override it was
// resolved from are unchanged.
struct ResolvedDirectory {
    // Tells "not resolved yet" from "resolved with env and override both empty", which would
    // otherwise compare equal.
    bool valid = false;
    QString env;
    QString override;
    QString path;
};
ResolvedDirectory& resolvedDirectory() {
    static ResolvedDirectory r;
    return r;
}

// Table path -> key/value pairs; a missing or unreadable table is cached empty.
QHash<QString, QHash<QString, QString>>& tableCache() {
    // The path contains the resources folder and the language, so changing either one selects
    // other entries instead of stale ones. Entries are not dropped, so a table edited after its
    // first read keeps its old text until the process ends.
    static QHash<QString, QHash<QString, QString>> cache;
    return cache;
}

QString executableDirectory() {
    // Taken from the kernel's link to the running program, so it depends neither on the working
    // directory nor on argv[0]. It is read once.
    static const QString dir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
    return dir;
}

bool isDirectory(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isDir();
}

QString resolve(const QString& env, const QString& override) {
    const QString exeDir = executableDirectory();
    const QStringList candidates = {
        env,
        override,
        exeDir + QStringLiteral("/../share/zentrove/resources"),
        exeDir + QStringLiteral("/resources"),
        QString::fromUtf8(ZT_SOURCE_RESOURCES_DIR),
    };
    for (const QString& c : candidates) {
        // The first candidate that is an existing folder wins, so a wrong env value falls through
        // to the next one without an error. For an executable in "/opt/z/bin" the third candidate
        // is cleaned to "/opt/z/share/zentrove/resources".
        if (isDirectory(c)) return QDir::cleanPath(QFileInfo(c).absoluteFilePath());
    }
    return QDir::cleanPath(QString::fromUtf8(ZT_SOURCE_RESOURCES_DIR));
}

// A relative resource name that stays inside the resources folder.
bool isSafeRelativeName(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0))) return false;
    for (const QString& part : name.split(QLatin1Char('/'))) {
        if (part == QLatin1String("..")) return false;
    }
    return true;
}

bool isSafeComponent(const QString& name) {
    // Table and language names each become one piece of a path, so a slash is refused here, unlike
    // in isSafeRelativeName.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString languageFromLocale(const QString& value) {
    QString tag = value.trimmed();
    // Cuts the encoding and modifier: "zh_TW.UTF-8" becomes "zh_TW", then the parts "zh" and "tw",
    // and so "zh-Hant".
    tag = tag.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    tag.replace(QLatin1Char('-'), QLatin1Char('_'));
    const QStringList parts = tag.toLower().split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.first() != QLatin1String("zh")) return QStringLiteral("en");
    // The first part recognised decides, so in "zh-Hans-HK" the script wins over the region. A
    // bare "zh" ends up as "zh-Hans".
    for (const QString& p : parts.mid(1)) {
        if (p == QLatin1String("hant") || p == QLatin1String("tw") || p == QLatin1String("hk") ||
            p == QLatin1String("mo"))
            return QStringLiteral("zh-Hant");
        if (p == QLatin1String("hans") || p == QLatin1String("cn") || p == QLatin1String("sg"))
            return QStringLiteral("zh-Hans");
    }
    return QStringLiteral("zh-Hans");
}

QHash<QString, QString> loadTable(const QString& path) {
    QHash<QString, QString> table;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return table;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        log::line(QStringLiteral("bundle: string table %1 is not a JSON object: %2")
                      .arg(path, parseError.errorString()));
        return table;
    }
    const QJsonObject object = doc.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // Values that are not strings are skipped, so their keys look up as missing.
        if (it.value().isString()) table.insert(it.key(), it.value().toString());
    }
    return table;
}

}  // namespace

QString resourcesDirectory() {
    const QString env = QString::fromLocal8Bit(qgetenv("ZT_RESOURCES_DIR"));
    std::lock_guard lock(stateMutex());
    ResolvedDirectory& r = resolvedDirectory();
    // The environment is read on every call, but the disk is searched again only when it or the
    // override has changed.
    if (!r.valid || r.env != env || r.override != overrideDirectory()) {
        r.env = env;
        r.override = overrideDirectory();
        r.path = resolve(env, r.override);
        r.valid = true;
    }
    return r.path;
}

void setResourcesDirectory(const QString& path) {
    std::lock_guard lock(stateMutex());
    // Only stores the value; resourcesDirectory notices the difference on its next call and
    // resolves again.
    overrideDirectory() = path;
}

QString pathForResource(const QString& name, const QString& ext) {
    QString file = name;
    QString suffix = ext;
    // Accepts both "json" and ".json"; one leading dot is removed.
    if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
    if (!suffix.isEmpty()) {
        if (suffix.contains(QLatin1Char('/'))) return {};
        file += QLatin1Char('.') + suffix;
    }
    // Checked after joining, because the parts can form ".." together: an empty name with ext ".."
    // leaves the suffix "." and gives "..".
    if (!isSafeRelativeName(file)) return {};
    const QString path = QDir::cleanPath(resourcesDirectory() + QLatin1Char('/') + file);
    return QFileInfo::exists(path) ? path : QString();
}

QString preferredLanguage() {
    {
        std::lock_guard lock(stateMutex());
        if (!overrideLanguage().isEmpty()) return overrideLanguage();
    }
    // LANGUAGE is a colon-separated priority list; the first entry decides.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        // "zh_CN:en" yields "zh_CN". If the first entry is blank, as in ":en", the next variable
        // is tried.
        const QString value = QString::fromLocal8Bit(qgetenv(name)).section(QLatin1Char(':'), 0, 0);
        if (!value.trimmed().isEmpty()) return languageFromLocale(value);
    }
    return QStringLiteral("en");
}

void setPreferredLanguage(const QString& language) {
    std::lock_guard lock(stateMutex());
    // Goes through the same mapping as the environment, so "fr" is stored as "en" and "zh_HK" as
    // "zh-Hant".
    overrideLanguage() = language.isEmpty() ? QString() : languageFromLocale(language);
}

QString localizedString(const QString& key, const QString& table) {
    const QString tableName = table.isEmpty() ? kDefaultTable : table;
    const QString language = preferredLanguage();
    // The table name comes from the caller; one that could leave the strings folder gives back the
    // key without touching the disk.
    if (!isSafeComponent(tableName) || !isSafeComponent(language)) return key;
    const QString path = resourcesDirectory() + QStringLiteral("/strings/") + language +
                         QLatin1Char('/') + tableName + QStringLiteral(".json");
    {
        std::lock_guard lock(stateMutex());
        auto it = tableCache().constFind(path);
        if (it != tableCache().constEnd()) return it->value(key, key);
    }
    // Read outside the lock (loading may log); a concurrent first read of the
    // same table just loads it twice.
    QHash<QString, QString> loaded = loadTable(path);
    std::lock_guard lock(stateMutex());
    auto it = tableCache().constFind(path);
    // Looks again because another thread may have stored the table meanwhile; the first one stored
    // is kept. The result is copied out before the lock is released.
    if (it == tableCache().constEnd()) it = tableCache().insert(path, std::move(loaded));
    return it->value(key, key);
}

// Walks the pattern once and appends arguments to a separate string, so a "%" inside an argument
// is not expanded. "%@ of %d%%" with "3" and "5" gives "3 of 5%".
QString format(const QString& pattern, const QStringList& args) {
    QString out;
    out.reserve(pattern.size());
    qsizetype next = 0;
    const qsizetype n = pattern.size();
    auto take = [&]() {
        const QString arg = next < args.size() ? args.at(next) : QString();
        ++next;
        return arg;
    };
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = pattern.at(i);
        // A "%" as the last character has nothing after it to inspect and is copied as it is.
        if (c != QLatin1Char('%') || i + 1 >= n) {
            out += c;
            continue;
        }
        const QStringView rest = QStringView(pattern).mid(i + 1);
        if (rest.startsWith(QLatin1Char('%'))) {
            out += QLatin1Char('%');
            i += 1;
        } else if (rest.startsWith(QLatin1Char('@')) || rest.startsWith(QLatin1Char('d'))) {
            out += take();
            i += 1;
        } else if (rest.startsWith(QLatin1String("ld"))) {
            out += take();
            i += 2;
        } else if (rest.startsWith(QLatin1String("lld"))) {
            out += take();
            // Skips the three letters; the loop's own increment steps past the "%".
            i += 3;
        } else {
            // Only the "%" is copied here and no argument is used up; in "%s" the "s" follows as
            // ordinary text on the next pass.
            out += c;  // not a placeholder we know: kept as written
        }
    }
    return out;
}

}  // namespace zt::bundle
