#include "platform/fs/DeadMountGuard.h"

#include "platform/log/Log.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zt::fs {

namespace {

constexpr char kFusermount[] = "/usr/bin/fusermount3";

// The child: everything here is async-signal-safe (the parent has threads).
[[noreturn]] void guardChild(int readEnd, int devNull, char* const argv[]) {
    ::prctl(PR_SET_NAME, "zt-mountguard");
    ::setsid();  // the terminal's Ctrl-C and hang-up are for the service, not for us
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(s, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devNull >= 0)
        for (int fd = 0; fd <= 2; ++fd) ::dup2(devNull, fd);
    if (::dup2(readEnd, 3) < 0) ::_exit(1);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);  // nothing of the service stays open here
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(3, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) ::_exit(0);  // the mount ended normally
    ::close(3);
    // Only a dead mount: a live one there is a new service's.
    struct stat st;
    if (::stat(argv[4], &st) == 0 || errno != ENOTCONN) ::_exit(0);
    ::execv(kFusermount, argv);
    ::_exit(127);
}

}  // namespace

DeadMountGuard::DeadMountGuard(const QString& mountPath) {
    if (::access(kFusermount, X_OK) != 0) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        log::line(QStringLiteral("fs: no dead-mount guard for %1 (errno %2)").arg(mountPath).arg(errno));
        return;
    }
    // Everything the child needs is made before the fork.
    QByteArray path = mountPath.toUtf8();
    char program[] = "fusermount3", unmount[] = "-u", lazy[] = "-z", quiet[] = "-q";
    char* const argv[] = {program, unmount, lazy, quiet, path.data(), nullptr};
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    const pid_t pid = ::fork();
    if (pid == 0) guardChild(ends[0], devNull, argv);
    const int forkError = errno;
    ::close(ends[0]);
    if (devNull >= 0) ::close(devNull);
    if (pid < 0) {
        ::close(ends[1]);
        log::line(QStringLiteral("fs: no dead-mount guard for %1 (errno %2)").arg(mountPath).arg(forkError));
        return;
    }
    child_ = pid;
    writeEnd_ = ends[1];
}

DeadMountGuard::~DeadMountGuard() {
    if (child_ <= 0) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(writeEnd_, &byte, 1);
    ::close(writeEnd_);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace zt::fs
