/*
 * Puts an unpacked new version in the place of the installed one and starts the client again.
 * runReplanter drives the run: the path check and the wait for the client's lock come first and
 * return before anything in the install tree is changed. After them come the swap, the launch and
 * the cleanup, and the last two run whether or not the swap worked. Failures travel up as a bool
 * plus an optional reason string.
 */
#include "installer/ZTReplanter.h"

#include "installer/ZTUpdatePackage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace zt::installer {

namespace {

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// The name stays in the parent folder of install because rename cannot move a tree across
// filesystems. With "/opt/app", tag ".new-" and random value 1234567 the result is
// "/opt/app.new-234567".
fs::path siblingName(const fs::path& install, const char* tag) {
    std::random_device rd;
    return install.parent_path() / (install.filename().string() + tag + std::to_string(rd() % 1000000));
}

// A mounted folder lies on another device than its "..", and the root folder is its own "..",
// hence the inode test. A failed lstat answers false.
bool isMountPoint(const fs::path& path) {
    struct stat self {}, up {};
    if (::lstat(path.c_str(), &self) != 0) return false;
    if (::lstat((path / "..").c_str(), &up) != 0) return false;
    return self.st_dev != up.st_dev || self.st_ino == up.st_ino;
}

}  // namespace

fs::path defaultClientLockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path folder = runtime && *runtime ? fs::path(runtime) / "Zentrove"
                                          : fs::path("/tmp/zentrove-" + std::to_string(::geteuid()));
    return folder / "client.lock";
}

bool looksLikeInstallTree(const fs::path& path, std::string* error) {
    if (!path.is_absolute()) {
        setError(error, "the install tree is not an absolute path");
        return false;
    }
    std::error_code ec;
    // Links and ".." are resolved before comparing, so "/usr/.." is recognised as "/"; HOME gets
    // the same treatment below, so a linked home folder still matches.
    const fs::path canonical = fs::weakly_canonical(path, ec);
    const char* home = std::getenv("HOME");
    if (canonical == "/" || (home && *home && canonical == fs::weakly_canonical(fs::path(home), ec))) {
        setError(error, "the install tree is the root or home folder");
        return false;
    }
    if (!fs::is_regular_file(path / kClientExecutable, ec)) {
        setError(error, "the install tree holds no client executable");
        return false;
    }
    return true;
}

bool waitForLockFree(const fs::path& lock, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        // Any open error other than a missing file gives false at once, without using up the wait.
        if (fd < 0) return errno == ENOENT;
        const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);  // released at once: the relaunched client takes it
        if (got) return true;
        // Tested after the attempt, so even a wait of zero tries the lock once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool replaceInstallTree(const fs::path& install, const fs::path& support, std::string* error) {
    std::error_code ec;
    const fs::path staging = siblingName(install, ".new-");
    // Copied rather than renamed, since support may be on another filesystem. The installed tree
    // is untouched until the copy is complete and holds the executable.
    fs::copy(support, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec || !fs::is_regular_file(staging / kClientExecutable)) {
        setError(error, ec ? "copying the new version failed: " + ec.message()
                           : std::string("the new version holds no client executable"));
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return false;
    }
    const fs::path old = siblingName(install, ".old-");
    // Between this rename and the next one nothing exists at the install path; the old tree is
    // kept as the source for the rollback.
    fs::rename(install, old, ec);
    if (ec) {
        setError(error, "moving the installed version aside failed: " + ec.message());
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return false;
    }
    fs::rename(staging, install, ec);
    if (ec) {
        setError(error, "moving the new version in place failed: " + ec.message());
        std::error_code ignored;
        fs::rename(old, install, ignored);
        fs::remove_all(staging, ignored);
        return false;
    }
    // The new tree is already in place, so failing to delete the old one does not count as a
    // failed swap.
    fs::remove_all(old, ec);
    return true;
}

bool launchClient(const fs::path& install, std::string* error) {
    const std::string exe = (install / kClientExecutable).string();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, which is why rc and not errno goes to strerror.
    const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        setError(error, std::string("starting the client failed: ") + std::strerror(rc));
        return false;
    }
    return true;
}

void removeUpdateLeftovers(const fs::path& support, const fs::path& package) {
    std::error_code ec;
    // symlink_status does not follow links, so a link with the right prefix is left alone.
    if (support.filename().string().rfind(kUnpackPrefix, 0) == 0 &&
        fs::symlink_status(support, ec).type() == fs::file_type::directory && !isMountPoint(support)) {
        fs::remove_all(support, ec);
    }
    if (fs::symlink_status(package, ec).type() == fs::file_type::regular) {
        fs::remove(package, ec);
        fs::path sig = package;
        sig += ".sig";
        if (fs::symlink_status(sig, ec).type() == fs::file_type::regular) fs::remove(sig, ec);
    }
}

int runReplanter(const ReplanterOptions& o, std::string* error) {
    if (!looksLikeInstallTree(o.install, error)) return 2;
    if (!waitForLockFree(o.clientLock, o.lockWait)) {
        setError(error, "the client did not quit in time");
        return 3;
    }
    std::string why;
    const bool replaced = replaceInstallTree(o.install, o.support, &why);
    std::string launchWhy;
    // The old tree is in place when the swap failed; it is started again.
    const bool launched = launchClient(o.install, &launchWhy);
    removeUpdateLeftovers(o.support, o.package);
    // When both steps failed, the reason and status of the swap win over those of the launch.
    if (!replaced) {
        setError(error, why);
        return 4;
    }
    if (!launched) {
        setError(error, launchWhy);
        return 5;
    }
    return 0;
}

}  // namespace zt::installer
