/*
 * Lets one process per runtime folder act as the running client and lets others hand their URLs to
 * it. The role is an exclusive flock held through fd_ for the life of the object. After a
 * successful acquire(), exportOnBus() makes the object reachable; a process that did not get the
 * lock can call forwardToRunningInstance(), which arrives in OpenURL() on the other side.
 */
#include "client/shell/ZTSingleInstance.h"

#include "platform/core/RuntimeFolder.h"
#include "platform/ipc/SocketSupport.h"
#include "platform/log/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
constexpr int kHolderWaitMs = 10000;  // a holder that started at the same moment registers its name meanwhile
}  // namespace

ZTSingleInstance::ZTSingleInstance(QObject* parent) : QObject(parent) {}

ZTSingleInstance::~ZTSingleInstance() {
    // Closing the descriptor releases the lock; the file itself stays.
    if (fd_ >= 0) ::close(fd_);
}

QString ZTSingleInstance::lockPath() { return zt::runtimeFolder() + QStringLiteral("/client.lock"); }

// Repeated calls succeed while the lock is held. False means either that another process has it or
// that the folder or file could not be prepared.
bool ZTSingleInstance::acquire() {
    if (fd_ >= 0) return true;
    zt::Error e;
    if (!zt::ipc::ensurePrivateFolder(zt::runtimeFolder(), &e)) {
        zt::log::line(QStringLiteral("single instance: runtime folder refused (%1)").arg(e.toString()));
        return false;
    }
    // The lock belongs to the open file, so a child program inheriting the descriptor would keep
    // it after this process ends; O_CLOEXEC prevents that.
    const int fd = ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool ZTSingleInstance::exportOnBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // The object comes before the name, so a peer that sees the name registered can already call
    // it.
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots)) return false;
    return bus.registerService(kBusName);
}

void ZTSingleInstance::OpenURL(const QString& url) {
    // The caller is the same user's session bus peer; the text is only data.
    if (url.size() > 8192) return;
    emit urlReceived(url);
}

QStringList ZTSingleInstance::urlArguments(const QStringList& arguments) {
    QStringList urls;
    for (const QString& a : arguments) {
        const QUrl url(a);
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("zentrove") || scheme == QLatin1String("http") || scheme == QLatin1String("https"))
            urls.push_back(a);
    }
    return urls;
}

bool ZTSingleInstance::forwardToRunningInstance(const QStringList& urls) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    {
        // Watch first, then ask: a registration in between is not missed.
        QDBusServiceWatcher watcher(kBusName, bus, QDBusServiceWatcher::WatchForRegistration);
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
        QTimer::singleShot(kHolderWaitMs, &loop, &QEventLoop::quit);
        if (!bus.interface()->isServiceRegistered(kBusName).value()) loop.exec();
        // The loop ends on registration or on timeout, and only this second query tells which it
        // was.
        if (!bus.interface()->isServiceRegistered(kBusName).value()) return false;
    }
    bool all = true;
    // A failed URL does not stop the others. Each call may block for up to 5 s, and an empty list
    // returns true once the holder is found.
    for (const QString& url : urls) {
        QDBusMessage call = QDBusMessage::createMethodCall(kBusName, kObjectPath, kBusName, QStringLiteral("OpenURL"));
        call << url;
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ErrorMessage) all = false;
    }
    return all;
}
