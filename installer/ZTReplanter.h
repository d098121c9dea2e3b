#pragma once
// The install steps of Replanter, which finishes an update once the client
// has quit:
//   Replanter <install tree> <unpacked new tree> <package file>
// It waits (bounded) until the old client's single-instance lock is free,
// copies the new tree to a staging folder beside the install tree, swaps the
// two by rename (rolling back on error, the old tree kept until the new one
// is in place), starts the client of the install tree detached, then removes
// the unpacked folder and the package file, and only those.

#include <chrono>
#include <filesystem>
#include <string>

namespace zt::installer {

struct ReplanterOptions {
    std::filesystem::path install;   // argument 1
    std::filesystem::path support;   // argument 2: a folder made by unpackArchive()
    std::filesystem::path package;   // argument 3
    std::filesystem::path clientLock;  // the client's single-instance lock file
    std::chrono::milliseconds lockWait{60000};
};

// The client's lock: "$XDG_RUNTIME_DIR/Zentrove/client.lock", else
// "/tmp/zentrove-<uid>/client.lock".
std::filesystem::path defaultClientLockPath();

// True when the path looks like our install tree: absolute, not "/", not
// $HOME, and it holds the client executable.
bool looksLikeInstallTree(const std::filesystem::path& path, std::string* error);

// Waits until nobody holds an exclusive flock on the file (a missing file is
// free). False when the wait ran out.
bool waitForLockFree(const std::filesystem::path& lock, std::chrono::milliseconds wait);

// Copies support to a sibling staging folder of install and swaps it in.
// False with a reason when anything failed; the old tree is then in place.
bool replaceInstallTree(const std::filesystem::path& install, const std::filesystem::path& support,
                        std::string* error);

// Starts <install>/bin/Zentrove in a session of its own, not waited for.
bool launchClient(const std::filesystem::path& install, std::string* error);

// Removes the unpacked folder (only a folder named like unpackArchive()'s,
// never a mount point) and the package file (only a regular file).
void removeUpdateLeftovers(const std::filesystem::path& support, const std::filesystem::path& package);

// The whole run; the exit status of Replanter (0 when the new tree is in
// place and the client was started).
int runReplanter(const ReplanterOptions& options, std::string* error);

}  // namespace zt::installer
