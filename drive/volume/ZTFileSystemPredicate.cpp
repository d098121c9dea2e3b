/*
 * Tests a name against one label as the rule's type asks, with no trimming or Unicode
 * normalisation.
 */
#include "drive/volume/ZTFileSystemPredicate.h"

bool ZTFileSystemPredicate::matches(const QString& name) const {
    // Without the empty check, an empty label would match every name as prefix, suffix or
    // contains.
    if (label_.isEmpty() || label_.size() > name.size()) return false;
    switch (type_) {
    case Prefix: return name.startsWith(label_, Qt::CaseSensitive);
    case Suffix: return name.endsWith(label_, Qt::CaseSensitive);
    case Contains: return name.contains(label_, Qt::CaseSensitive);
    case Equals: return name == label_;
    default: return false;
    }
}
