#pragma once
// The application bundle: where resources live, property lists, string tables
// and the preferred language.
//
// Resources are found, in order: the folder named by ZT_RESOURCES_DIR (tests),
// an override set with setResourcesDirectory(), "<exe dir>/../share/zentrove/resources",
// "<exe dir>/resources", and the source tree's resources/ folder at build time.
//
// String tables are JSON objects, one file per table and language:
// "<resources>/strings/<language>/<Table>.json" (language "zh-Hans", "zh-Hant"
// or "en"); the default table is "Localizable". A key missing from the table
// (or a missing table) looks up as the key itself.

#include "platform/core/Error.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

namespace zt::bundle {

// The resources folder in use (absolute, no trailing slash).
QString resourcesDirectory();
void setResourcesDirectory(const QString& path);  // empty = back to the search order

// Absolute path of resource "name.ext" (or "sub/name.ext"), or empty when missing.
QString pathForResource(const QString& name, const QString& ext = {});

// Preferred language: "zh-Hans", "zh-Hant" or "en" (from LANGUAGE/LC_ALL/LC_MESSAGES/LANG,
// overridable with setPreferredLanguage for tests).
QString preferredLanguage();
void setPreferredLanguage(const QString& language);  // empty = from the environment

// Looks key up in table ("" = "Localizable") for the preferred language; the
// key itself when missing.
QString localizedString(const QString& key, const QString& table = {});

// Safe formatter for table and server text: replaces "%@", "%ld", "%d" and
// "%lld" in order with args, "%%" with "%". Substituted text is never scanned
// again; missing arguments leave the placeholder empty, extra ones are ignored.
// Never reaches a printf-family function.
QString format(const QString& pattern, const QStringList& args);

}  // namespace zt::bundle
