/*
 * Classifies programs by the base name of their executable and finds the running client app. The
 * role and office queries, and identify, all end in lookUp, which consults one constant table and
 * then a name suffix. requestingProgram chains the /proc helpers before that: thread id to process
 * id, process id to program, program to identity, giving up at the first step that finds nothing.
 * The client-app search does not use the table; it compares user id and executable name directly.
 */
#include "platform/workspace/ProgramIdentity.h"

#include <QFileInfo>
#include <QHash>
#include <unistd.h>

namespace zt::workspace {

namespace {

struct Known {
    ProgramRole role;
    OfficeKind office;
};

// The table is built on the first call and lives until the program exits, so the returned
// reference and iterators into it stay valid. Lookups are case-sensitive, which is why both
// "thunar" and "Thunar" are listed.
const QHash<QString, Known>& knownPrograms() {
    static const QHash<QString, Known> table = {
        // File managers.
        {QStringLiteral("nautilus"), {ProgramRole::FileManager, OfficeKind::None}},
        {QStringLiteral("nemo"), {ProgramRole::FileManager, OfficeKind::None}},
        {QStringLiteral("caja"), {ProgramRole::FileManager, OfficeKind::None}},
        {QStringLiteral("thunar"), {ProgramRole::FileManager, OfficeKind::None}},
        {QStringLiteral("Thunar"), {ProgramRole::FileManager, OfficeKind::None}},
        {QStringLiteral("dolphin"), {ProgramRole::FileManager, OfficeKind::None}},
        {QStringLiteral("pcmanfm"), {ProgramRole::FileManager, OfficeKind::None}},
        {QStringLiteral("pcmanfm-qt"), {ProgramRole::FileManager, OfficeKind::None}},
        // Office suites.
        {QStringLiteral("soffice.bin"), {ProgramRole::Office, OfficeKind::Suite}},
        {QStringLiteral("soffice"), {ProgramRole::Office, OfficeKind::Suite}},
        {QStringLiteral("libreoffice"), {ProgramRole::Office, OfficeKind::Suite}},
        {QStringLiteral("oosplash"), {ProgramRole::Office, OfficeKind::Suite}},
        {QStringLiteral("wps"), {ProgramRole::Office, OfficeKind::Documents}},
        {QStringLiteral("et"), {ProgramRole::Office, OfficeKind::Spreadsheets}},
        {QStringLiteral("wpp"), {ProgramRole::Office, OfficeKind::Presentations}},
        {QStringLiteral("DesktopEditors"), {ProgramRole::Office, OfficeKind::Suite}},
        {QStringLiteral("onlyoffice-desktopeditors"), {ProgramRole::Office, OfficeKind::Suite}},
        // Thumbnailers and previewers (any "*-thumbnailer" counts too).
        {QStringLiteral("tumblerd"), {ProgramRole::Previewer, OfficeKind::None}},
        {QStringLiteral("ffmpegthumbnailer"), {ProgramRole::Previewer, OfficeKind::None}},
        {QStringLiteral("gnome-thumbnail-font"), {ProgramRole::Previewer, OfficeKind::None}},
        {QStringLiteral("sushi"), {ProgramRole::Previewer, OfficeKind::None}},
        {QStringLiteral("gnome-sushi"), {ProgramRole::Previewer, OfficeKind::None}},
    };
    return table;
}

// A path ending in "/" has an empty file name, which lookUp then treats as unknown.
QString baseName(const QString& executable) {
    return executable.contains(QLatin1Char('/')) ? QFileInfo(executable).fileName() : executable;
}

std::optional<Known> lookUp(const QString& executable) {
    const QString name = baseName(executable);
    if (name.isEmpty()) return std::nullopt;
    const auto it = knownPrograms().constFind(name);
    if (it != knownPrograms().constEnd()) return *it;
    // The suffix is tried only after the table, so an exact entry wins. For example
    // "/usr/bin/evince-thumbnailer" is cut to "evince-thumbnailer", is not in the table, and
    // becomes a Previewer through this line.
    if (name.endsWith(QStringLiteral("-thumbnailer"))) return Known{ProgramRole::Previewer, OfficeKind::None};
    return std::nullopt;
}

}  // namespace

ProgramRole roleOfExecutable(const QString& executable) {
    const auto known = lookUp(executable);
    return known ? known->role : ProgramRole::Other;
}

OfficeKind officeKindOfExecutable(const QString& executable) {
    const auto known = lookUp(executable);
    return known ? known->office : OfficeKind::None;
}

ProgramIdentity identify(const RunningProgram& program) {
    ProgramIdentity id;
    id.pid = program.pid;
    id.name = program.executableName();
    id.executablePath = program.executablePath;
    // An unknown program is still a valid identity: pid, name and path are filled in, while role
    // and office keep their defaults Other and None.
    if (const auto known = lookUp(id.name)) {
        id.role = known->role;
        id.office = known->office;
    }
    return id;
}

// The process can end between the two /proc reads, so a successful thread lookup does not
// guarantee a program; both results are checked.
std::optional<ProgramIdentity> requestingProgram(pid_t threadOrProcessId) {
    const std::optional<pid_t> pid = threadToProcess(threadOrProcessId);
    if (!pid) return std::nullopt;
    const std::optional<RunningProgram> program = runningProgram(*pid);
    if (!program) return std::nullopt;
    return identify(*program);
}

bool isClientApp(const RunningProgram& program) {
    return program.uid == getuid() && program.executableName() == kClientAppExecutable;
}

std::optional<RunningProgram> findClientApp() {
    // The client that started this process is the one, when it is one:
    // another user session, or a test run beside us, may have a newer one.
    if (const std::optional<RunningProgram> parent = runningProgram(getppid()); parent && isClientApp(*parent))
        return parent;
    std::optional<RunningProgram> newest;
    // The list comes in ascending pid order, so ">=" gives a tie in start time to the higher pid:
    // with pids 900 and 901 both started at tick 5000, 901 is chosen. Nothing found leaves newest
    // empty.
    for (RunningProgram& p : findRunningPrograms(kClientAppExecutable))
        if (!newest || p.startTime >= newest->startTime) newest = std::move(p);
    return newest;
}

}  // namespace zt::workspace
