#pragma once
// Property lists (XML and binary, through libplist) to and from QVariant.
// Mapping: dict <-> QVariantMap, array <-> QVariantList, string <-> QString,
// integer <-> qint64 (unsigned beyond INT64_MAX <-> quint64), real <-> double,
// boolean <-> bool, date <-> QDateTime (UTC), data <-> QByteArray.
// XML dates keep whole seconds, binary ones milliseconds. Null values and
// types without a property-list form are left out of their container.
// Parsing never throws: malformed input gives nullopt and an error.

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <optional>

namespace zt::plist {

enum class Format { Xml, Binary };

// Parses XML or binary (detected by content). Empty input -> nullopt.
std::optional<QVariant> parse(const QByteArray& bytes, Error* error = nullptr);
std::optional<QVariant> readFile(const QString& path, Error* error = nullptr);

QByteArray serialize(const QVariant& value, Format format = Format::Xml);
// Writes atomically: temporary file in the same folder, fsync, rename.
bool writeFile(const QString& path, const QVariant& value, Format format = Format::Xml,
               Error* error = nullptr);

}  // namespace zt::plist
