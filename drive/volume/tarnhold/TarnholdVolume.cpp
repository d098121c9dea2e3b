#include "drive/volume/tarnhold/TarnholdVolume.h"

#include "platform/fs/UserFileSystem.h"

#include <QEventLoop>
#include <QTimer>

TarnholdVolume::TarnholdVolume(ServiceController& controller, AppDelegate& delegate)
    : controller_(controller), delegate_(delegate) {
    controller_.setDelegate(this);
}

bool TarnholdVolume::waitUntilStopped(std::chrono::milliseconds timeout) {
    zt::fs::UserFileSystem* fs = controller_.userFileSystem();
    if (!fs || !fs->isRunning()) return true;
    // The main loop keeps running meanwhile: the file-system thread may be
    // waiting for it (an alert, a dialog) before it can end.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(fs, &zt::fs::UserFileSystem::didUnmount, &loop, &QEventLoop::quit);
    QObject::connect(fs, &zt::fs::UserFileSystem::mountFailed, &loop, &QEventLoop::quit);
    deadline.start(int(timeout.count()));
    if (fs->isRunning()) loop.exec();
    return !fs->isRunning();
}
