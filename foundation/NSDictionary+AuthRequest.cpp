/*
 * Flattens a positional list into a dictionary: slots 0 and 1 become fixed keys, later slots are
 * split into name and value, and two readers fetch the fixed keys back.
 */
#include "foundation/NSDictionary+AuthRequest.h"

QVariantMap AuthRequest::dictionaryWithAuthRequestArray(const QVariantList& array) {
    QVariantMap out;
    // A skipped element still holds its slot, so a number at index 0 never shifts the URL.
    auto text = [&array](qsizetype i) -> std::optional<QString> {
        if (i >= array.size() || array[i].typeId() != QMetaType::QString) return std::nullopt;
        return array[i].toString();
    };
    if (auto m = text(0)) out.insert(kAuthRequestMethodKey, *m);
    if (auto u = text(1)) out.insert(kAuthRequestURLKey, *u);
    const QString separator = QStringLiteral(": ");
    for (qsizetype i = 2; i < array.size(); ++i) {
        const std::optional<QString> line = text(i);
        if (!line) continue;
        // The first separator wins: "A: b: c" gives "A" and "b: c".
        const qsizetype at = line->indexOf(separator);
        if (at < 0) continue;
        out.insert(line->left(at), line->mid(at + separator.size()));
    }
    return out;
}

QVariantMap AuthRequest::dictionaryWithAuthRequestArray(const QJsonArray& array) {
    return dictionaryWithAuthRequestArray(array.toVariantList());
}

QString AuthRequest::method(const QVariantMap& dictionary) { return dictionary.value(kAuthRequestMethodKey).toString(); }

QString AuthRequest::url(const QVariantMap& dictionary) { return dictionary.value(kAuthRequestURLKey).toString(); }
