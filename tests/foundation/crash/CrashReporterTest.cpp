/*
 * Checks crash reports at two levels: by calling the report writers directly, and by letting a
 * real process die. The direct tests point XDG_CACHE_HOME at a temporary folder through CacheHome
 * and then inspect the files and log lines. For a real crash, crashChild starts this same binary
 * again with a filter for CrashChild.Run and a mode in ZT_CRASH_CHILD. That test installs the
 * handlers and dies as the mode says, while the parent collects its stderr and exit status and
 * then reads the reports left in the child's cache folder.
 */
#include "foundation/ZTCrashReporter.h"
#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <ostream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. crashChild copies the list to build the child's
// environment.
extern char** environ;

namespace zt::test {

// Declared outside the unnamed namespace because its name is compared with the report: it has to
// read exactly zt::test::DiskError, without an "(anonymous namespace)" part.
struct DiskError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace {

// Matches names such as error1700000000.123456.log. The anchors and the exact six digits after the
// dot reject a temporary file with an added prefix or suffix.
const QRegularExpression kReportName(QStringLiteral("^error\\d+\\.\\d{6}\\.log$"));

// Hidden and system entries are listed so that a leftover temporary file with a dot name is
// counted too. A folder that does not exist gives an empty list.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A file that cannot be opened reads as empty, so callers compare with content that is not empty.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Points XDG_CACHE_HOME at a fresh folder (a chain that does not exist yet).
class CacheHome {
public:
    // saved_ is filled in the initialiser list, before the body overwrites the variable.
    CacheHome() : saved_(qgetenv("XDG_CACHE_HOME")) {
        path_ = dir_.path() + QStringLiteral("/a/b/cache");
        qputenv("XDG_CACHE_HOME", path_.toLocal8Bit());
    }
    // Runs before the members are destroyed, so the variable no longer points at the temporary
    // folder when dir_ removes it.
    ~CacheHome() { qputenv("XDG_CACHE_HOME", saved_); }
    QString path() const { return path_; }
    QString folder(const char* name) const { return path_ + QStringLiteral("/Zentrove/") + QLatin1String(name); }

private:
    QTemporaryDir dir_;
    QByteArray saved_;
    QString path_;
};

TEST(CrashReport, ExceptionTextPlacesReasonNameAndStackInOrder) {
    // The reason contains %2 on purpose. Filling the text with one arg() call after another would
    // replace that %2 with the exception name; the inserted text has to stay as it is.
    EXPECT_EQ(UncaughtExceptionHandler::reportText(QStringLiteral("bad %2 index"), QStringLiteral("std::out_of_range"),
                                                   QStringLiteral("0 a\n1 b")),
              QStringLiteral("Exception reason：bad %2 index\nException name：std::out_of_range\nException stack：0 a\n1 b"));
}

TEST(CrashReport, SaveCreatesTheFolderChainAndWritesOneReport) {
    CacheHome home;
    // The sink must exist before the saves, since their log lines are checked at the end.
    log::CaptureSink log;
    // The full-width colon and the Chinese characters take several bytes each, so comparing raw
    // bytes below proves that the report is written as UTF-8.
    UncaughtExceptionHandler::saveCreash(QStringLiteral("Exception reason：r\n原因"));
    SignalHandler::saveCreash(QStringLiteral("Stack:\nframe\n"));

    const QStringList oc = entries(home.folder("OCCrash"));
    ASSERT_EQ(oc.size(), 1);
    EXPECT_TRUE(kReportName.match(oc.first()).hasMatch()) << oc.first().toStdString();
    EXPECT_EQ(readAll(home.folder("OCCrash") + QLatin1Char('/') + oc.first()),
              QStringLiteral("Exception reason：r\n原因").toUtf8());
    const QStringList sig = entries(home.folder("SigCrash"));
    ASSERT_EQ(sig.size(), 1);
    EXPECT_TRUE(kReportName.match(sig.first()).hasMatch());
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("write OCCrash sucess:1"), QStringLiteral("write SigCrash sucess:1")}));
}

TEST(CrashReport, FolderIsEmptiedOnlyPastTenThousandEntries) {
    struct Case {
        int existing;
        int expectedAfter;
    };
    // The limit is passed by more than 10000 entries. With exactly 10000 the new report is added
    // and makes 10001; with 10001 the folder is emptied first and the new report is the one entry
    // left.
    for (const Case c : {Case{10000, 10001}, Case{10001, 1}}) {
        CacheHome home;
        const QString folder = home.folder("OCCrash");
        ASSERT_TRUE(QDir().mkpath(folder));
        // One file fewer than the wanted count, because the folder "sub" made below is the last
        // entry: 9999 files and "sub" make 10000. "deeper" lies a level further down and is not
        // counted.
        for (int i = 0; i < c.existing - 1; ++i) {
            QFile f(folder + QStringLiteral("/old%1.log").arg(i));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub/deeper")));  // folders count and go too
        UncaughtExceptionHandler::saveCreash(QStringLiteral("new"));
        const QStringList after = entries(folder);
        EXPECT_EQ(after.size(), c.expectedAfter) << c.existing;
        if (c.expectedAfter == 1) {
            EXPECT_TRUE(kReportName.match(after.first()).hasMatch());
        }
    }
}

TEST(CrashReport, UnwritableFolderIsLoggedAsFailure) {
    CacheHome home;
    // Creates the parent alone, which leaves the name OCCrash free for the blocking file.
    ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/Zentrove")));
    QFile blocker(home.folder("OCCrash"));  // a file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("keep");
    // Closing flushes "keep" to disk, so the later read sees it if the failed save left the file
    // alone.
    blocker.close();
    log::CaptureSink log;
    UncaughtExceptionHandler::saveCreash(QStringLiteral("r"));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("write OCCrash sucess:0")});
    EXPECT_EQ(readAll(home.folder("OCCrash")), QByteArray("keep"));
}

// ---- A child process that really crashes --------------------------------

// Runs only in the child started by crashChild(); the mode says how to die.
TEST(CrashChild, Run) {
    const QByteArray mode = qgetenv("ZT_CRASH_CHILD");
    // An ordinary run of the whole binary lacks the variable and skips this test; otherwise it
    // would kill the test run.
    if (mode.isEmpty()) GTEST_SKIP() << "runs only as a crashing child";
    InstallSignalHandler();
    if (mode == "segv") {
        // Both the pointer and its target are volatile: the compiler must load the pointer at run
        // time and may not drop the store, so the fault really happens.
        static volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    } else if (mode == "raise-segv") {
        ::raise(SIGSEGV);
    } else if (mode == "bus") {
        ::raise(SIGBUS);
    } else if (mode == "exception") {
        InstallUncaughtExceptionHandler();
        // Nothing catches this, as the child runs with --gtest_catch_exceptions=0, so it ends in
        // std::terminate and then abort.
        throw DiskError("disk on fire");
    } else if (mode == "int") {
        InstallUncaughtExceptionHandler();
        // An int has no what() text. The parent therefore expects an empty reason, with "int" as
        // the exception name.
        throw 42;
    } else if (mode == "pipe") {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        // By default this write would raise SIGPIPE and kill the process. Getting -1 back at all
        // shows that the signal was kept from doing so after InstallSignalHandler.
        ASSERT_EQ(::write(fds[1], "x", 1), -1);  // the reader is gone
        EXPECT_EQ(errno, EPIPE);
        ::_exit(0);
    }
    // Reached by an unknown mode or by a crash that did not happen. The child then ends without a
    // signal and the parent sees termSignal 0.
    FAIL() << "still alive after mode " << mode.toStdString();
}

struct ChildResult {
    int termSignal = 0;  // 0 when it did not die by a signal
    QByteArray stderrText;
};

// fork + execve of this test binary; only async-signal-safe calls in the child.
ChildResult crashChild(const QString& mode, const QString& cacheHome) {
    const std::string exe = QCoreApplication::applicationFilePath().toStdString();
    // The filter limits the child to the crashing test. Without the second flag GoogleTest would
    // catch the thrown exception and report a failure, and the uncaught exception handler would
    // never run.
    std::vector<std::string> args = {exe, "--gtest_filter=CrashChild.Run", "--gtest_catch_exceptions=0"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // rfind with position 0 is a prefix test. Inherited values of both variables are left out,
        // because with duplicate names it is not defined which one getenv finds.
        if (entry.rfind("XDG_CACHE_HOME=", 0) != 0 && entry.rfind("ZT_CRASH_CHILD=", 0) != 0) env.push_back(entry);
    }
    env.push_back("XDG_CACHE_HOME=" + cacheHome.toStdString());
    env.push_back("ZT_CRASH_CHILD=" + mode.toStdString());
    // These arrays point into the strings of args and env, so neither vector may change from here
    // until execve. Both arrays need the closing null pointer. They are built before fork because
    // allocating memory in the child is not async-signal-safe.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit noCore{0, 0};  // no core files from the crashes we cause
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ChildResult result;
    char buf[4096];
    ssize_t n;
    // Reads to end of file, which can come only because the parent has closed its own write end.
    // The pipe is emptied before waitpid: a child blocked on a full pipe would never exit, and
    // both would wait forever.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.stderrText.append(buf, n);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit keeps termSignal at 0, including the 127 that follows a failed execve.
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    return result;
}

void expectSignalReport(const QString& folder) {
    const QStringList files = entries(folder);
    ASSERT_EQ(files.size(), 1) << files.join(' ').toStdString();  // no temporary left behind
    EXPECT_TRUE(kReportName.match(files.first()).hasMatch()) << files.first().toStdString();
    const QByteArray text = readAll(folder + QLatin1Char('/') + files.first());
    EXPECT_TRUE(text.startsWith("Stack:\n")) << text.toStdString();
    // More than three line breaks means at least three lines after "Stack:", so a report with the
    // heading alone does not pass.
    EXPECT_GT(text.count('\n'), 3) << text.toStdString();
}

struct SignalCase {
    const char* mode;
    int signal;
};
// GoogleTest finds this through the argument's namespace and prints the mode in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.mode; }

class CrashingChild : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CrashingChild, WritesItsSignalReportAndDiesOfTheSignal) {
    QTemporaryDir dir;
    const ChildResult r = crashChild(QString::fromLatin1(GetParam().mode), dir.path());
    // The child must die of the signal it received, not exit normally, so the handler has to pass
    // the signal on after writing its report.
    EXPECT_EQ(r.termSignal, GetParam().signal) << r.stderrText.toStdString();
    EXPECT_TRUE(r.stderrText.contains("write SigCrash sucess:1")) << r.stderrText.toStdString();
    expectSignalReport(dir.path() + QStringLiteral("/Zentrove/SigCrash"));
    // These modes install the signal handler alone, so the folder for exception reports must not
    // even be created.
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/Zentrove/OCCrash")));
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashingChild,
                         ::testing::Values(SignalCase{"segv", SIGSEGV}, SignalCase{"raise-segv", SIGSEGV},
                                           SignalCase{"bus", SIGBUS}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             // Test names may not contain a dash, so "raise-segv" becomes
                             // "raisesegv".
                             std::erase(name, '-');
                             return name;
                         });

// The parameterised suite is registered as Signals/CrashingChild, so this plain TEST can share the
// name without mixing two fixtures in one suite.
TEST(CrashingChild, WriteToAClosedPipeIsAnErrorNotACrash) {
    QTemporaryDir dir;
    const ChildResult r = crashChild(QStringLiteral("pipe"), dir.path());
    EXPECT_EQ(r.termSignal, 0) << r.stderrText.toStdString();
    EXPECT_TRUE(entries(dir.path() + QStringLiteral("/Zentrove/SigCrash")).isEmpty());
}

TEST(CrashingChild, UncaughtExceptionWritesBothReports) {
    struct Case {
        const char* mode;
        const char* reason;
        const char* name;
    };
    for (const Case c : {Case{"exception", "disk on fire", "zt::test::DiskError"}, Case{"int", "", "int"}}) {
        QTemporaryDir dir;
        const ChildResult r = crashChild(QString::fromLatin1(c.mode), dir.path());
        // An uncaught exception ends in std::terminate, which aborts; hence SIGABRT for both
        // modes.
        EXPECT_EQ(r.termSignal, SIGABRT) << r.stderrText.toStdString();
        const QString folder = dir.path() + QStringLiteral("/Zentrove/OCCrash");
        const QStringList files = entries(folder);
        ASSERT_EQ(files.size(), 1) << c.mode;
        EXPECT_TRUE(kReportName.match(files.first()).hasMatch());
        const QString text = QString::fromUtf8(readAll(folder + QLatin1Char('/') + files.first()));
        const QString head = QStringLiteral("Exception reason：%1\nException name：%2\nException stack：")
                                 .arg(QString::fromUtf8(c.reason), QString::fromUtf8(c.name));
        EXPECT_TRUE(text.startsWith(head)) << text.toStdString();
        EXPECT_GT(text.size(), head.size());  // some stack frames
        // The abort that follows is a fatal signal too.
        expectSignalReport(dir.path() + QStringLiteral("/Zentrove/SigCrash"));
    }
}

}  // namespace
}  // namespace zt::test
