/*
 * Keeps a list of batches in memory and mirrors it to a property-list file. setup loads or creates
 * the file, addFiles appends and rewrites all of it, and the lookups wrap a copy of a batch with a
 * weak link back to the manager, so that the batch can step to its neighbours. count and
 * infoWithIndex read the file again on each call, while indexOf and latestInformation use only the
 * list in memory.
 */
#include "foundation/ZTDownloadFileInformationManager.h"

#include "foundation/NSString+PathUtils.h"
#include "foundation/ZTDownloadFileInformation.h"
#include "foundation/ZTPathIndicator.h"
#include "platform/bundle/PropertyList.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QFileInfo>

std::shared_ptr<ZTDownloadFileInformationManager> ZTDownloadFileInformationManager::defaultManager() {
    return initWithPath(ZTPathIndicator::pathForDownloadFileInformation());
}

std::shared_ptr<ZTDownloadFileInformationManager> ZTDownloadFileInformationManager::initWithPath(const QString& path) {
    // The constructor is private, so make_shared cannot be used here.
    std::shared_ptr<ZTDownloadFileInformationManager> manager(new ZTDownloadFileInformationManager(path));
    manager->setup();
    return manager;
}

std::optional<QVariantList> ZTDownloadFileInformationManager::readList() const {
    zt::Error error;
    const std::optional<QVariant> root = zt::plist::readFile(path_, &error);
    // toList() would turn another type into an empty list; returning none lets setup tell an
    // unreadable file from an empty one.
    if (!root || root->typeId() != QMetaType::QVariantList) return std::nullopt;
    return root->toList();
}

void ZTDownloadFileInformationManager::setup() {
    if (zt::PathUtils::existFile(path_)) {
        const std::optional<QVariantList> list = readList();
        if (!list) zt::log::line(QStringLiteral("download information: %1 is no list; it is kept until the next save").arg(path_));
        infos_ = list.value_or(QVariantList());
        // Returning here keeps an existing file that could not be read from being overwritten by
        // the save below.
        return;
    }
    infos_.clear();
    QDir().mkpath(QFileInfo(path_).absolutePath());
    save();
}

bool ZTDownloadFileInformationManager::addFiles(const QVariantList& batch, zt::Error* error) {
    // The QVariant wrapper makes the batch a single element. Appending the list itself would
    // splice in its entries: two files added to three batches would give five elements instead of
    // four. If the save fails, the batch stays in infos_ and goes out with the next successful
    // save.
    infos_.append(QVariant(batch));
    return save(error);
}

bool ZTDownloadFileInformationManager::save(zt::Error* error) {
    // A local error is used so that the failure can be logged even when the caller passed no error
    // pointer.
    zt::Error e;
    if (zt::plist::writeFile(path_, infos_, zt::plist::Format::Xml, &e)) return true;
    zt::log::line(QStringLiteral("download information: cannot write %1: %2").arg(path_, e.toString()));
    zt::setError(error, e);
    return false;
}

// Batches that never reached the file are dropped from memory here.
void ZTDownloadFileInformationManager::cleanAll() {
    infos_ = readList().value_or(QVariantList());
    save();
}

qsizetype ZTDownloadFileInformationManager::count() const { return readList().value_or(QVariantList()).size(); }

qsizetype ZTDownloadFileInformationManager::indexOf(const QVariantList& batch) const {
    for (qsizetype i = 0; i < infos_.size(); ++i)
        if (infos_[i].toList() == batch) return i;
    return -1;
}

// Both bounds are needed: with two batches in memory and three in the file, index 2 passes the
// count() test but lies outside infos_, so the result is null.
std::shared_ptr<ZTDownloadFileInformation> ZTDownloadFileInformationManager::infoWithIndex(qsizetype index) {
    // The file may hold more batches than this copy (another manager saved).
    if (index < 0 || index >= count() || index >= infos_.size()) return nullptr;
    // The wrapper gets its own copy, so setArray on it changes neither infos_ nor the file.
    auto info = ZTDownloadFileInformation::informationWithArray(infos_[index].toList());
    info->setManager(weak_from_this());
    return info;
}

std::shared_ptr<ZTDownloadFileInformation> ZTDownloadFileInformationManager::latestInformation() {
    if (infos_.isEmpty()) return nullptr;
    auto info = ZTDownloadFileInformation::informationWithArray(infos_.last().toList());
    info->setManager(weak_from_this());
    return info;
}
