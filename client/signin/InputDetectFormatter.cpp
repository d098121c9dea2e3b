/*
 * Filters the edits of a port field by comparing the field's last text with the proposed one.
 * validate() judges the candidate against last_, which textChanged moves on after each change that
 * takes effect.
 */
#include "client/signin/InputDetectFormatter.h"

#include <QLineEdit>

InputDetectFormatter::InputDetectFormatter(QLineEdit* field) : QValidator(field) {
    last_ = field->text();
    field->setValidator(this);
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { last_ = text; });
}

// Strips the common prefix, then the common suffix of the remainder, so the two never overlap.
// "80" to "8080" inserts "80" and passes; "6553" to "65536" inserts "6" but fails on the value.
bool InputDetectFormatter::accepts(const QString& before, const QString& after) {
    qsizetype prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
    qsizetype suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    const QString inserted = after.mid(prefix, after.size() - prefix - suffix);
    if (inserted.isEmpty()) return true;
    for (const QChar c : inserted)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    bool ok = false;
    const qlonglong value = after.toLongLong(&ok);
    return ok && after.size() <= 18 && value < 65536;
}

QValidator::State InputDetectFormatter::validate(QString& input, int&) const {
    return accepts(last_, input) ? Acceptable : Invalid;
}
