#include "FakeFileManager.h"
#include "platform/workspace/DesktopOpen.h"
#include "platform/workspace/Pasteboard.h"
#include "platform/workspace/ProgramIdentity.h"
#include "platform/workspace/SidebarBookmarks.h"
#include "platform/workspace/UserFolders.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace zt;
using namespace zt::workspace;

namespace {

// A file that cannot be opened reads as empty, so a comparison with expected content fails without
// a separate check.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE needs a void function and leaves only this helper, so the calling test goes on after
// a failure. The file is flushed and closed on return, and may be read straight away.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Both old values are read before qputenv overwrites them. The separate flag is needed because
    // qgetenv gives an empty array for an unset variable and for an empty one. Only the pointer to
    // the name is kept, so it has to outlive the object, as a literal does.
    ScopedEnv(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    ~ScopedEnv() { had_ ? qputenv(name_, old_) : qunsetenv(name_); }

private:
    const char* name_;
    QByteArray old_;
    bool had_;
};

// An opener stand-in: a script that writes its arguments, one per line, into
// a FIFO the test reads, so the test waits on the data, not on a clock.
class RecordingOpener {
public:
    RecordingOpener() {
        fifo_ = dir_.filePath(QStringLiteral("opened.fifo"));
        EXPECT_EQ(mkfifo(QFile::encodeName(fifo_).constData(), 0600), 0);
        const QString script = dir_.filePath(QStringLiteral("opener"));
        // The quoted "$@" keeps each argument whole, and printf repeats its format for each, so
        // "/tmp/a b" comes out as one line and not two.
        writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fifo_.toUtf8() + "'\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Opened before the script runs, so the script's open never waits.
        fd_ = ::open(QFile::encodeName(fifo_).constData(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
        setOpenerProgram(script);
    }
    ~RecordingOpener() {
        // The destructor body runs before dir_ is deleted, so the opener never points at a script
        // that is gone.
        setOpenerProgram({});
        if (fd_ >= 0) ::close(fd_);
    }

    // The arguments of the next run (waits up to 20 s for the writer to finish).
    QStringList nextArguments() {
        // Call this once after each run of the opener. If two runs came first, their arguments
        // could end up joined in one list.
        QByteArray data;
        bool writerSeen = false;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // On a timeout, whatever has arrived is returned, and the caller's comparison then
            // fails instead of the test hanging.
            if (::poll(&p, 1, 20000) <= 0) break;
            char buf[4096];
            // Zero bytes mean that nobody has the FIFO open for writing, which ends the loop once
            // data or a hang-up was seen. EAGAIN means that a writer is there but has written
            // nothing yet, so the loop polls again.
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                data.append(buf, n);
                writerSeen = true;
            } else if (n == 0 && (writerSeen || (p.revents & POLLHUP))) {
                break;  // the writer closed
            } else if (n < 0 && errno != EAGAIN) {
                break;
            }
        }
        // A FIFO reports hang-up from the first writer's close on; a fresh
        // open waits for the next writer again.
        ::close(fd_);
        fd_ = ::open(QFile::encodeName(fifo_).constData(), O_RDONLY | O_NONBLOCK);
        // The script ends each argument with a newline, so "/tmp/file.txt\n" splits into the path
        // and an empty string, which is dropped. No data at all splits into one empty string and
        // so gives an empty list.
        QStringList out = QString::fromUtf8(data).split(QLatin1Char('\n'));
        if (!out.isEmpty() && out.back().isEmpty()) out.removeLast();
        return out;
    }

private:
    QTemporaryDir dir_;
    QString fifo_;
    int fd_ = -1;
};

}  // namespace

// ---- sidebar bookmarks ----

class Bookmarks : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.filePath(QStringLiteral("gtk-3.0/bookmarks"));
        QDir().mkpath(dir.filePath(QStringLiteral("gtk-3.0")));
        writeFile(path, kOthers);
    }
    // Lines of other programs, kept byte for byte: entries with and without
    // names, a remote URI, a line that is no URI at all.
    static constexpr const char* kOthers =
        "file:///home/user/Music Music\n"
        "sftp://host/srv/share\n"
        "file:///home/user/My%20Projects Projects of mine\n"
        "not a uri at all\n";
    QTemporaryDir dir;
    QString path;
};

TEST_F(Bookmarks, AddAppendsAndKeepsOtherLines) {
    SidebarBookmarks bookmarks(path);
    ASSERT_TRUE(bookmarks.add(QStringLiteral("/Volumes/Zentrove"), QStringLiteral("Zentrove")));
    EXPECT_EQ(readFile(path), QByteArray(kOthers) + "file:///Volumes/Zentrove Zentrove\n");
    // A trailing slash makes no difference to which entry is meant.
    EXPECT_TRUE(bookmarks.contains(QStringLiteral("/Volumes/Zentrove/")));

    // Adding again does not grow the file; a new name replaces the old in place.
    ASSERT_TRUE(bookmarks.add(QStringLiteral("/Volumes/Zentrove"), QStringLiteral("Zentrove")));
    EXPECT_EQ(readFile(path), QByteArray(kOthers) + "file:///Volumes/Zentrove Zentrove\n");
    // This path is already the first line of kOthers, so the renamed entry must stay first and not
    // move to the end.
    ASSERT_TRUE(bookmarks.add(QStringLiteral("/home/user/Music"), QStringLiteral("Songs")));
    EXPECT_TRUE(readFile(path).startsWith("file:///home/user/Music Songs\nsftp://host/srv/share\n"));
}

TEST_F(Bookmarks, DuplicatesCollapseToOneEntry) {
    // %74 is an escaped "t", so both added lines mean the same folder. Entries have to be matched
    // by decoded path, not by their text.
    writeFile(path, QByteArray(kOthers) + "file:///Volumes/Zentrove Old\nfile:///Volumes/Zen%74rove\n");
    SidebarBookmarks bookmarks(path);
    ASSERT_TRUE(bookmarks.add(QStringLiteral("/Volumes/Zentrove"), QStringLiteral("Zentrove")));
    EXPECT_EQ(readFile(path), QByteArray(kOthers) + "file:///Volumes/Zentrove Zentrove\n");
}

TEST_F(Bookmarks, RemoveTakesOnlyThatEntry) {
    // The entry stands once before and once after the other lines, and one call has to take out
    // both.
    writeFile(path, "file:///Volumes/Zentrove Zentrove\n" + QByteArray(kOthers) + "file:///Volumes/Zentrove\n");
    SidebarBookmarks bookmarks(path);
    ASSERT_TRUE(bookmarks.remove(QStringLiteral("/Volumes/Zentrove")));
    EXPECT_EQ(readFile(path), QByteArray(kOthers));
    ASSERT_TRUE(bookmarks.remove(QStringLiteral("/Volumes/Zentrove")));  // not listed: no error
    ASSERT_TRUE(bookmarks.remove(QStringLiteral("/home/user/My Projects")));
    EXPECT_EQ(readFile(path), "file:///home/user/Music Music\nsftp://host/srv/share\nnot a uri at all\n");
}

TEST_F(Bookmarks, EntriesParseNamesAndEscapes) {
    const QList<SidebarBookmarks::Entry> entries = SidebarBookmarks(path).entries();
    // Four lines give four entries, even the one that is no URI, so the indexes below follow the
    // lines of the file.
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[0].path, QStringLiteral("/home/user/Music"));
    EXPECT_EQ(entries[0].name, QStringLiteral("Music"));
    // A remote URI has no local path; callers have to go by uri for such entries.
    EXPECT_TRUE(entries[1].path.isEmpty());
    EXPECT_EQ(entries[1].uri, QStringLiteral("sftp://host/srv/share"));
    EXPECT_EQ(entries[2].path, QStringLiteral("/home/user/My Projects"));
    EXPECT_EQ(entries[2].name, QStringLiteral("Projects of mine"));
}

TEST_F(Bookmarks, MissingFileIsCreatedWithItsFolder) {
    const QString fresh = dir.filePath(QStringLiteral("new/gtk-3.0/bookmarks"));
    SidebarBookmarks bookmarks(fresh);
    EXPECT_TRUE(bookmarks.entries().isEmpty());
    ASSERT_TRUE(bookmarks.add(QStringLiteral("/tmp/a b"), QStringLiteral("A B")));
    // The first space in a line separates the URI from the name. A space in the path is therefore
    // written as %20, while those in the name stay as they are.
    EXPECT_EQ(readFile(fresh), "file:///tmp/a%20b A B\n");
}

TEST_F(Bookmarks, InvalidEntriesAreRefusedAndChangeNothing) {
    SidebarBookmarks bookmarks(path);
    // The format has one entry per line, so a line break in a name would start a bogus second
    // entry. The comparison after the loop shows that no refused call touched the file.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {{"relative/path", "x"}, {"/ok", "two\nlines"}, {"/ok", "cr\rname"}, {"", "x"}};
    for (const auto& c : cases) {
        Error error;
        EXPECT_FALSE(bookmarks.add(QString::fromUtf8(c.path), QString::fromUtf8(c.name), &error)) << c.path;
        EXPECT_EQ(error.code(), EINVAL);
    }
    Error error;
    EXPECT_FALSE(bookmarks.remove(QStringLiteral("relative"), &error));
    EXPECT_EQ(readFile(path), QByteArray(kOthers));
}

TEST(BookmarksFile, LivesUnderTheConfigFolder) {
    QTemporaryDir config;
    // Declared after config, so the variable is restored before the folder is deleted.
    ScopedEnv env("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    EXPECT_EQ(SidebarBookmarks::defaultFilePath(), config.path() + QStringLiteral("/gtk-3.0/bookmarks"));
}

// ---- opening and revealing ----

// One case: the file manager's name is shared by every process on the bus.
TEST(Reveal, FallsBackToTheFolderElseAsksTheFileManager) {
    {
        // This half depends on no file manager owning the bus name yet, so it comes before the
        // fake one is made. The opener gets the parent folder, "/Volumes" for "/Volumes/Zentrove".
        RecordingOpener opener;
        ASSERT_TRUE(revealInFileManager({QStringLiteral("/Volumes/Zentrove")}));
        EXPECT_EQ(opener.nextArguments(), QStringList{QStringLiteral("/Volumes")});
    }
    test::FakeFileManager fileManager;
    ASSERT_TRUE(fileManager.registered()) << "run inside scripts/test-env";
    ASSERT_TRUE(revealInFileManager({QStringLiteral("/Volumes/Zentrove"), QStringLiteral("/tmp/a b/")}));
    // Two paths make one request with two URIs. The trailing slash of the second is dropped and
    // its space is escaped.
    ASSERT_EQ(fileManager.shown().size(), 1);
    EXPECT_EQ(fileManager.shown()[0],
              QStringList({QStringLiteral("file:///Volumes/Zentrove"), QStringLiteral("file:///tmp/a%20b")}));
    EXPECT_EQ(fileManager.startupIds()[0], QString());
}

TEST(Reveal, RefusesRelativeOrNoPaths) {
    Error error;
    EXPECT_FALSE(revealInFileManager({QStringLiteral("x/y")}, &error));
    EXPECT_EQ(error.code(), EINVAL);
    EXPECT_FALSE(revealInFileManager({}, &error));
}

TEST(Open, HandsTheURLOrPathToTheOpenerAsOneArgument) {
    RecordingOpener opener;
    // The semicolon stays literal and the spaces become %20. A shell on the way would have cut the
    // URL at the semicolon.
    ASSERT_TRUE(openURL(QUrl(QStringLiteral("https://docs.example.com/a b?q=1;rm -rf"))));
    EXPECT_EQ(opener.nextArguments(), QStringList{QStringLiteral("https://docs.example.com/a%20b?q=1;rm%20-rf")});
    ASSERT_TRUE(openPath(QStringLiteral("/tmp/some folder/../file.txt")));
    EXPECT_EQ(opener.nextArguments(), QStringList{QStringLiteral("/tmp/file.txt")});
}

TEST(Open, RefusesWhatCouldBeTakenForAnOption) {
    Error error;
    // "--help" parses as a URL without a scheme. Passed on, it would reach the opener as an
    // option.
    EXPECT_FALSE(openURL(QUrl(QStringLiteral("--help")), &error));
    EXPECT_EQ(error.code(), EINVAL);
    EXPECT_FALSE(openPath(QStringLiteral("-x"), &error));
    EXPECT_EQ(error.code(), EINVAL);
}

// ---- pasteboard, Downloads ----

TEST(Pasteboard, FailsWithoutAGraphicalApplication) {
    Error error;
    EXPECT_FALSE(setPasteboardText(QStringLiteral("x"), &error));
    EXPECT_EQ(error.code(), ENOTSUP);
    EXPECT_FALSE(setPasteboardLink(QUrl(QStringLiteral("https://a/")), QStringLiteral("a")));
    // No pasteboard gives an empty optional, which callers can tell from a pasteboard holding
    // empty text.
    EXPECT_FALSE(pasteboardText().has_value());
}

TEST(Downloads, FollowsTheUserDirsConfigurationElseHomeDownloads) {
    QTemporaryDir config;
    ScopedEnv env("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString home = QDir::cleanPath(QDir::homePath());
    // The configuration folder is still empty here, so this checks the default without the user's
    // own settings getting in.
    EXPECT_EQ(downloadsFolder(), home + QStringLiteral("/Downloads"));

    writeFile(config.filePath(QStringLiteral("user-dirs.dirs")), "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(downloadsFolder(), home + QStringLiteral("/Fetched"));

    // Pointing an entry at the home folder itself is how xdg-user-dirs marks it as disabled, so
    // the default applies and not the bare home folder.
    writeFile(config.filePath(QStringLiteral("user-dirs.dirs")), "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    EXPECT_EQ(downloadsFolder(), home + QStringLiteral("/Downloads"));
}

// ---- program identity ----

TEST(ProgramRoles, KnownProgramsMapOntoRoles) {
    // Only the last part of a path counts, so "/usr/bin/nemo" is judged as "nemo". Office programs
    // also carry a kind, and all others must report None.
    const struct {
        const char* executable;
        ProgramRole role;
        OfficeKind office;
    } cases[] = {
        {"nautilus", ProgramRole::FileManager, OfficeKind::None},
        {"/usr/bin/nemo", ProgramRole::FileManager, OfficeKind::None},
        {"caja", ProgramRole::FileManager, OfficeKind::None},
        {"thunar", ProgramRole::FileManager, OfficeKind::None},
        {"dolphin", ProgramRole::FileManager, OfficeKind::None},
        {"pcmanfm", ProgramRole::FileManager, OfficeKind::None},
        {"pcmanfm-qt", ProgramRole::FileManager, OfficeKind::None},
        {"/usr/lib/libreoffice/program/soffice.bin", ProgramRole::Office, OfficeKind::Suite},
        {"wps", ProgramRole::Office, OfficeKind::Documents},
        {"et", ProgramRole::Office, OfficeKind::Spreadsheets},
        {"wpp", ProgramRole::Office, OfficeKind::Presentations},
        {"DesktopEditors", ProgramRole::Office, OfficeKind::Suite},
        {"tumblerd", ProgramRole::Previewer, OfficeKind::None},
        {"ffmpegthumbnailer", ProgramRole::Previewer, OfficeKind::None},
        {"totem-video-thumbnailer", ProgramRole::Previewer, OfficeKind::None},
        {"gdk-pixbuf-thumbnailer", ProgramRole::Previewer, OfficeKind::None},
        {"sushi", ProgramRole::Previewer, OfficeKind::None},
        {"Nautilus", ProgramRole::Other, OfficeKind::None},  // names are exact
        {"cp", ProgramRole::Other, OfficeKind::None},
        {"", ProgramRole::Other, OfficeKind::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roleOfExecutable(QString::fromUtf8(c.executable)), c.role) << c.executable;
        EXPECT_EQ(officeKindOfExecutable(QString::fromUtf8(c.executable)), c.office) << c.executable;
    }
}

TEST(RequestingProgram, AThreadResolvesToItsProcess) {
    pid_t tid = 0;
    std::optional<ProgramIdentity> fromThread;
    // The lookup runs inside the thread because its id is valid only while it lives. The join then
    // makes both captured results ready to read.
    std::thread([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        fromThread = requestingProgram(tid);
    }).join();
    ASSERT_NE(tid, getpid());
    ASSERT_TRUE(fromThread.has_value());
    EXPECT_EQ(fromThread->pid, getpid());
    // This is the name of the test binary, so renaming the build target breaks the check.
    EXPECT_EQ(fromThread->name, QStringLiteral("test_platform_workspace_desktop"));
    EXPECT_EQ(fromThread->role, ProgramRole::Other);
    EXPECT_FALSE(requestingProgram(0).has_value());
    EXPECT_FALSE(requestingProgram(-5).has_value());
}

TEST(ClientApp, FoundByItsExecutableName) {
    QTemporaryDir dir;
    const auto copySleep = [&](const QString& name) {
        const QString path = dir.filePath(name);
        // The lambda returns a value, so the fatal ASSERT_TRUE cannot be used here.
        EXPECT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), path));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        return path;
    };
    // Look-alikes first: neither is the client.
    QProcess lowercase, longer, client;
    // One name differs in case only and the other has an extra character, so the match has to be
    // exact and on the whole name.
    lowercase.start(copySleep(QStringLiteral("zentrove")), {QStringLiteral("60")});
    longer.start(copySleep(QStringLiteral("Zentrove2")), {QStringLiteral("60")});
    ASSERT_TRUE(lowercase.waitForStarted() && longer.waitForStarted());
    // Other tests may run a real client stand-in meanwhile; only the look-alikes must not count.
    if (const std::optional<RunningProgram> other = findClientApp()) {
        EXPECT_NE(other->pid, lowercase.processId());
        EXPECT_NE(other->pid, longer.processId());
    }

    client.start(copySleep(kClientAppExecutable), {QStringLiteral("60")});
    ASSERT_TRUE(client.waitForStarted());
    const std::optional<RunningProgram> found = findClientApp();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pid, client.processId());
    EXPECT_TRUE(isClientApp(*found));

    for (QProcess* p : {&lowercase, &longer, &client}) {
        p->kill();
        p->waitForFinished();
    }
}
