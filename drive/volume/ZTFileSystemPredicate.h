#pragma once
// One name rule of the name guard: a label and how it must appear in a name.

#include <QString>

class ZTFileSystemPredicate {
public:
    enum Type : unsigned { Prefix = 0, Suffix = 1, Contains = 2, Equals = 3 };

    static ZTFileSystemPredicate predicateWithLabel(const QString& label, unsigned type) {
        return ZTFileSystemPredicate(label, type);
    }
    ZTFileSystemPredicate(QString label, unsigned type) : label_(std::move(label)), type_(type) {}

    const QString& label() const { return label_; }
    unsigned type() const { return type_; }

    // Letter case counts; a label longer than the name never matches; types
    // above 3 never match.
    bool matches(const QString& name) const;

private:
    QString label_;
    unsigned type_;
};
