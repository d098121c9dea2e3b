#pragma once
// Edit filter of a port field: an edit that inserts anything is accepted only
// when everything it inserts is decimal digits and the whole resulting text,
// read as a number, is below 65536; an edit that inserts nothing (a deletion)
// is always accepted. The inserted part is what differs from the field's text
// before the edit, so a same-length replacement by a letter is refused too.

#include <QPointer>
#include <QValidator>

class QLineEdit;

class InputDetectFormatter : public QValidator {
public:
    // Installs itself on field and follows its text.
    explicit InputDetectFormatter(QLineEdit* field);
    State validate(QString& input, int& pos) const override;

    // The rule on its own: before -> after.
    static bool accepts(const QString& before, const QString& after);

private:
    QString last_;
};
