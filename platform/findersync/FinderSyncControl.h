#pragma once
// The drive service's control over the file-manager extension (our program
// "ZTFinderSync"). There is no system registry of extensions here, so:
//  - enabled means allowed to run: a flag file in the shared data folder
//    ("$XDG_DATA_HOME/Zentrove/ZTFinderSync.enabled"); the extension checks
//    isEnabled() when it starts and exits when it is off;
//  - disabling clears the flag and asks every running instance of the current
//    user to quit (SIGTERM);
//  - terminateRunning() only asks running instances to quit (the drive
//    service does so at start so that a fresh instance connects to it).

#include "platform/core/Error.h"

#include <QString>

namespace zt::findersync {

class FinderSyncControl {
public:
    static QString defaultFlagPath();

    explicit FinderSyncControl(QString flagPath = defaultFlagPath());

    bool isEnabled() const;
    // Sets the flag; creates the data folder when missing.
    bool enable(Error* error = nullptr);
    // Clears the flag, then terminates running instances. A flag that cannot
    // be removed is an error; the instances are terminated all the same.
    bool disable(Error* error = nullptr);
    // Sends SIGTERM to each running instance of the current user; answers
    // how many were signalled.
    int terminateRunning();

    const QString& flagPath() const { return flagPath_; }

private:
    QString flagPath_;
};

}  // namespace zt::findersync
