#pragma once
// Who a program is, on a system without application bundle identifiers.
//
// A program's identity is the base name of its executable (/proc/<pid>/exe,
// " (deleted)" removed; argv[0] when the executable cannot be read). It
// stands wherever an application identifier is compared or stored. A small
// table maps the names of known Linux programs onto the roles the drive
// service tells apart: the file manager, office suites, and thumbnailers and
// previewers.
//
// Our own programs are recognised by their executable base name alone, exact
// and case-sensitive: "Zentrove" is the client app, "Tarnhold" the drive
// service, "ZTFinderSync" the file-manager extension. Only processes of the
// current user count.

#include "platform/workspace/RunningPrograms.h"

#include <QString>
#include <optional>
#include <sys/types.h>

namespace zt::workspace {

inline const QString kClientAppExecutable = QStringLiteral("Zentrove");
inline const QString kDriveServiceExecutable = QStringLiteral("Tarnhold");
inline const QString kFinderSyncExecutable = QStringLiteral("ZTFinderSync");

enum class ProgramRole {
    Other,
    FileManager,  // nautilus, nemo, caja, thunar, dolphin, pcmanfm, pcmanfm-qt
    Office,       // office suites and their programs (see OfficeKind)
    Previewer,    // thumbnailers and quick previewers
};

// Which office program; a suite running all its programs in one executable
// (soffice.bin, the desktop editors) cannot be told apart and is Suite.
enum class OfficeKind { None, Documents, Spreadsheets, Presentations, Suite };

struct ProgramIdentity {
    pid_t pid = 0;           // the process (not a thread of it)
    QString name;            // executable base name: the identity
    QString executablePath;  // empty when it could not be read
    ProgramRole role = ProgramRole::Other;
    OfficeKind office = OfficeKind::None;
};

// The role and office kind of an executable base name (a path is cut to its
// base name first).
ProgramRole roleOfExecutable(const QString& executable);
OfficeKind officeKindOfExecutable(const QString& executable);

// The identity of a listed program.
ProgramIdentity identify(const RunningProgram& program);

// The identity of the process a thread or process id belongs to (the file
// system's requester id is a thread id); none when it is not running.
std::optional<ProgramIdentity> requestingProgram(pid_t threadOrProcessId);

// The client-app rule: a program of the current user whose identity is
// "Zentrove".
bool isClientApp(const RunningProgram& program);

// The running client app of the current user: this process's parent when it
// is the client app, else the newest when several run.
// (Other programs by identity: findRunningPrograms(name).)
std::optional<RunningProgram> findClientApp();

}  // namespace zt::workspace
