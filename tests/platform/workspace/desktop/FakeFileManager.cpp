/*
 * Records the ShowItems calls that reach it over the session bus, so that a test can read them
 * back. Calls run on the object's own thread and are stored under a mutex; the readers return
 * copies taken under the same mutex.
 */
#include "FakeFileManager.h"

namespace zt::test {

namespace {
const QString kName = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");
const QString kConnection = QStringLiteral("fake-file-manager");
}  // namespace

FakeFileManager::FakeFileManager()
    : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection)) {
    thread_.start();
    moveToThread(&thread_);
    // The object is exported before the name is claimed, so a client that sees the service can
    // already call it.
    registered_ = connection_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
                  connection_.registerService(kName);
}

FakeFileManager::~FakeFileManager() {
    connection_.unregisterService(kName);
    connection_.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(kConnection);
    thread_.quit();
    thread_.wait();
}

QList<QStringList> FakeFileManager::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

QStringList FakeFileManager::startupIds() const {
    std::lock_guard lock(mutex_);
    return startupIds_;
}

void FakeFileManager::ShowItems(const QStringList& uris, const QString& startupId) {
    std::lock_guard lock(mutex_);
    // One lock covers both appends, so an index means the same call in both lists.
    shown_.append(uris);
    startupIds_.append(startupId);
}

}  // namespace zt::test
