#pragma once
// Texts of the transfer window's rows: the progress of a record, the failure
// text of an unsynchronized row with its help link, and the relative path of
// a document below its document space.

#include <QString>
#include <optional>

namespace zt::windows {

struct ZTProgressText {
    QString text;  // "30%"
    int value = 0; // bar value, 0..100
};

// uploadPartIndex ÷ totalPartIndex, never below 0 nor above 1; a missing or
// zero total gives "0%" and an empty bar.
ZTProgressText progressText(qint64 uploadPartIndex, std::optional<qint64> totalPartIndex);

// "1.2.3" from "1.2.3.4"; missing parts are "0" ("1.2" gives "1.2.0").
QString shortVersion(const QString& bundleVersion);

struct ZTFailureText {
    QString plain;  // the text, also the tooltip
    QString html;   // rich text when the second part is a link; empty otherwise
};

// The failure text of an error: the name- or path-too-long errors become
// their localized text followed by the code, only the code a link to the
// help address (with the version); any other error stays as it is (plain).
ZTFailureText failureText(const QString& error, const QString& bundleVersion);

// The path of a document below its space: "/C/E/F/N" gives "E/F/N", "/C/E"
// gives "E", "/C" gives "".
QString namePathBelowSpace(const QString& displayPath);

// Whether path lies outside the mount point (a local file).
bool isLocalPath(const QString& path, const QString& mountPoint);

}  // namespace zt::windows
