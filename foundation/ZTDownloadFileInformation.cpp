/*
 * Holds one batch and finds its neighbours by asking the manager where an equal batch stands. No
 * position is stored: each step compares contents again, so equal batches share the first one's
 * position, and a batch changed through setArray may no longer be found.
 */
#include "foundation/ZTDownloadFileInformation.h"

#include "foundation/ZTDownloadFileInformationManager.h"

std::shared_ptr<ZTDownloadFileInformation> ZTDownloadFileInformation::informationWithArray(const QVariantList& array) {
    return std::make_shared<ZTDownloadFileInformation>(array);
}

ZTDownloadFileInformation::ZTDownloadFileInformation(const QVariantList& array) : array_(array) {}

QVariantList ZTDownloadFileInformation::array() const {
    std::lock_guard lock(mutex_);
    return array_;
}

void ZTDownloadFileInformation::setArray(const QVariantList& array) {
    std::lock_guard lock(mutex_);
    array_ = array;
}

qsizetype ZTDownloadFileInformation::index() const {
    const auto owner = manager();
    return owner ? owner->indexOf(array()) : -1;
}

std::shared_ptr<ZTDownloadFileInformation> ZTDownloadFileInformation::last() const {
    const auto owner = manager();
    const qsizetype at = index();
    return owner && at > 0 ? owner->infoWithIndex(at - 1) : nullptr;
}

std::shared_ptr<ZTDownloadFileInformation> ZTDownloadFileInformation::next() const {
    const auto owner = manager();
    const qsizetype at = index();
    // Without the at >= 0 test, a batch that is not found (-1) would step to position 0. The upper
    // end is left to infoWithIndex, which returns null there.
    return owner && at >= 0 ? owner->infoWithIndex(at + 1) : nullptr;
}
