// Replanter end to end: a signed package served by the fake server is
// downloaded, checked, unpacked and swapped into a temporary install tree
// whose client is started again once the old one has let go of its lock.

#include "installer/ZTReplanter.h"
#include "installer/ZTUpdatePackage.h"
#include "tests/installer/InstallerTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zt::installer;
using zt::test::ArchiveEntry;

namespace {

// A client whose run leaves "<marker folder>/<version>" behind.
std::string clientScript(const std::string& version) {
    // The script appends, so a second start adds a second line to the same marker; startedOnce
    // relies on this to tell one start from two.
    return "#!/bin/sh\necho started >> \"$ZT_TEST_MARKERS/" + version + "\"\n";
}

void makeInstallTree(const fs::path& tree, const std::string& version) {
    zt::test::writeFile(tree / kClientExecutable, clientScript(version));
    // writeFile creates plain files, so the script needs its execute bit set here before it can be
    // started.
    fs::permissions(tree / kClientExecutable, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    zt::test::writeFile(tree / "share/zentrove/version.txt", version);
}

// A complete, separate world for one run: install tree, cache, downloads, runtime folder and a
// place for markers. The paths are built from one another, so the members must stay in this order,
// with dir first. Being the first member, dir is also destroyed last, after the lock has been
// released.
struct Sandbox {
    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    fs::path install = root / "opt dir/Zentrove tree";  // spaces on purpose
    fs::path cache = root / "cache";
    fs::path downloads = root / "Downloads";
    fs::path markers = root / "markers";
    fs::path runtime = root / "run";
    // Lies under the folder that start() passes on as XDG_RUNTIME_DIR, so the test and the started
    // Replanter meet at the same lock file.
    fs::path lock = runtime / "Zentrove/client.lock";
    fs::path drive = root / "opt dir/Zentrove drive";  // stands beside the tree, must stay
    int lockFd = -1;

    Sandbox() {
        for (const fs::path& p : {cache, downloads, markers, runtime / "Zentrove"}) fs::create_directories(p);
        makeInstallTree(install, "v1");
        // Exists in v1 alone: it must vanish when the tree is replaced and survive when the update
        // fails, which tells a real swap from copying over the old files.
        zt::test::writeFile(install / "share/zentrove/only-old.txt", "old");
        zt::test::writeFile(drive / "document.txt", "mine");
    }
    ~Sandbox() { releaseLock(); }
    void holdLock() {
        // O_CLOEXEC matters here: an flock lock belongs to the open file, so a descriptor
        // inherited by the started Replanter would keep the lock alive after this process closed
        // its own.
        lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
    }
    void releaseLock() {
        if (lockFd >= 0) ::close(lockFd);
        // Resetting to -1 lets the destructor call this again without closing a descriptor number
        // that may by then belong to something else.
        lockFd = -1;
    }
    // Runs Replanter as the client would start it: argv only.
    QProcess* start(const QStringList& args) {
        // The caller owns the process object; both callers put it into a unique_ptr.
        auto* p = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.string()));
        env.insert(QStringLiteral("ZT_TEST_MARKERS"), QString::fromStdString(markers.string()));
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(qEnvironmentVariable("ZT_BUILD_DIR") + QStringLiteral("/bin/Replanter"), args);
        return p;
    }
    // Gives the exit code, or -1 if the process crashed or did not finish within two minutes. The
    // expected statuses are positive, so -1 cannot be mistaken for one.
    int run(const QStringList& args) {
        std::unique_ptr<QProcess> p(start(args));
        if (!p->waitForFinished(120000)) return -1;
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    }
    bool startedOnce(const std::string& version) {
        // The client's shell creates the marker before it writes its line.
        const fs::path marker = markers / version;
        std::error_code ec;
        // For a missing file, file_size sets ec and returns the largest possible number, which is
        // above 0, so !ec is needed to keep waiting. The exact comparison afterwards fails if the
        // client was started twice.
        return zt::test::waitFor([&] { return fs::file_size(marker, ec) > 0 && !ec; }, 60000) &&
               zt::test::readFile(marker) == "started\n";
    }
    // The order is the command line of Replanter: install tree, unpacked folder, package file.
    QStringList args(const fs::path& support, const fs::path& package) const {
        return {QString::fromStdString(install.string()), QString::fromStdString(support.string()),
                QString::fromStdString(package.string())};
    }
    // The install tree may have just the drive folder beside it after a run. Anything else there
    // would be a working copy or a backup left behind.
    bool siblingsClean() const {
        for (const auto& e : fs::directory_iterator(install.parent_path())) {
            const std::string n = e.path().filename().string();
            if (n != "Zentrove tree" && n != "Zentrove drive") return false;
        }
        return true;
    }
};

// Leaves out only-old.txt on purpose. The mode 0755 has to travel through the archive, since the
// client is started from the unpacked file.
std::vector<ArchiveEntry> newVersionEntries() {
    return {{"bin", AE_IFDIR, "", "", 0755},
            {std::string(kClientExecutable), AE_IFREG, clientScript("v2"), "", 0755},
            {"share/zentrove/version.txt", AE_IFREG, "v2"}};
}

}  // namespace

TEST(Replanter, ServedSignedPackageReplacesTheTreeAndTheNewClientStartsOnce) {
    Sandbox s;
    zt::test::TestKey key;
    ASSERT_TRUE(key.writePublicPem(s.root / "update_public_key.pem"));
    const fs::path built = s.root / "built.tar.gz";
    ASSERT_TRUE(zt::test::writeArchive(built, newVersionEntries()));
    const std::string package = zt::test::readFile(built);

    zt::docserver::DocServer server;
    ASSERT_TRUE(server.start());
    // Publishes the archive bytes with a signature over exactly those bytes; they are the same
    // ones that come back through HTTP below.
    server.withState([&](zt::docserver::DocState& st) {
        st.publishUpdate(QStringLiteral("2.0.0"), QByteArray::fromStdString(package),
                         QByteArray::fromStdString(key.sign(package)));
    });
    httplib::Client http("127.0.0.1", server.port());
    // The request claims version 1.0.0 while 2.0.0 is published, so the server offers an update,
    // here as "optional".
    auto check = http.Post("/api/v1/update?method=check", R"({"platform":"linux","version":"1.0.0"})",
                           "application/json");
    ASSERT_TRUE(check);
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(check->body)).object();
    ASSERT_EQ(answer.value(QStringLiteral("result")).toString(), QStringLiteral("optional"));
    const std::string url = answer.value(QStringLiteral("downloadurl")).toString().toStdString();

    const std::string name = plainDownloadName(url);
    fs::path target;
    std::string error;
    ASSERT_TRUE(prepareDownloadTarget(s.downloads, name, &target, &error)) << error;
    // The download goes through the client already connected to the test server, so the path is
    // put together from the checked name and not taken from the full address.
    const std::string path = "/oss/" + name;
    auto body = http.Get(path);
    auto sig = http.Get(path + ".sig");
    // A result converts to false when no answer arrived, so this has to come before the status and
    // body are used.
    ASSERT_TRUE(body && sig);
    ASSERT_EQ(body->status, 200);
    zt::test::writeFile(target, body->body);
    // preparePackage is given no signature path; it looks for the file beside the package under
    // the same name plus ".sig".
    zt::test::writeFile(target.string() + ".sig", sig->body);
    fs::path unpacked;
    ASSERT_TRUE(preparePackage(target, s.root / "update_public_key.pem", s.cache, &unpacked, &error)) << error;

    s.holdLock();  // the old client has not quit yet
    std::unique_ptr<QProcess> replanter(s.start(s.args(unpacked, target)));
    ASSERT_TRUE(replanter->waitForStarted(60000));
    // As long as the lock is held, the running Replanter must not have touched the tree.
    EXPECT_EQ(zt::test::readFile(s.install / "share/zentrove/version.txt"), "v1");
    s.releaseLock();
    ASSERT_TRUE(replanter->waitForFinished(120000));
    EXPECT_EQ(replanter->exitCode(), 0);

    // The client is a process of its own and may write its marker after Replanter has exited,
    // hence a wait instead of a single look.
    EXPECT_TRUE(s.startedOnce("v2"));
    EXPECT_FALSE(fs::exists(s.markers / "v1"));
    EXPECT_EQ(zt::test::readFile(s.install / "share/zentrove/version.txt"), "v2");
    EXPECT_FALSE(fs::exists(s.install / "share/zentrove/only-old.txt"));
    // Success also cleans up: neither the unpacked folder nor the downloaded package remains.
    EXPECT_FALSE(fs::exists(unpacked));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(s.siblingsClean());
    EXPECT_EQ(zt::test::readFile(s.drive / "document.txt"), "mine");
}

// Each case spoils the unpacked tree in its own way and expects exit status 4, the old tree
// unchanged, no stray folders beside it and the old client started again, exactly once.
TEST(Replanter, AFailedCopyLeavesTheOldClientInPlaceAndRunning) {
    const struct {
        const char* label;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"a file that cannot be copied half-way",
         [](const fs::path& t) { ASSERT_EQ(::mkfifo((t / "share/zentrove/zz-pipe").c_str(), 0600), 0); }},
        {"no client executable", [](const fs::path& t) { fs::remove(t / kClientExecutable); }},
    };
    for (const auto& c : cases) {
        Sandbox s;
        // Carries the prefix that unpacking gives its folders, since cleaning up goes by that
        // name.
        const fs::path support = s.cache / (std::string(kUnpackPrefix) + "test");
        makeInstallTree(support, "v2");
        c.spoil(support);
        const fs::path package = s.downloads / "pkg.tar.gz";
        zt::test::writeFile(package, "package");
        EXPECT_EQ(s.run(s.args(support, package)), 4) << c.label;
        EXPECT_TRUE(s.startedOnce("v1")) << c.label;
        EXPECT_FALSE(fs::exists(s.markers / "v2")) << c.label;
        EXPECT_EQ(zt::test::readFile(s.install / "share/zentrove/version.txt"), "v1") << c.label;
        EXPECT_EQ(zt::test::readFile(s.install / "share/zentrove/only-old.txt"), "old") << c.label;
        EXPECT_TRUE(s.siblingsClean()) << c.label;
        EXPECT_EQ(zt::test::readFile(s.drive / "document.txt"), "mine") << c.label;
    }
}

TEST(Replanter, RefusesWrongArgumentsAndTouchesNothing) {
    Sandbox s;
    const fs::path support = s.cache / (std::string(kUnpackPrefix) + "test");
    makeInstallTree(support, "v2");
    const fs::path package = s.downloads / "pkg.tar.gz";
    zt::test::writeFile(package, "package");
    const QString sup = QString::fromStdString(support.string());
    const QString pkg = QString::fromStdString(package.string());
    const QString inst = QString::fromStdString(s.install.string());
    // Status 1 stands for a wrong number of arguments and 2 for an install path that is refused.
    // The drive folder in the last row is absolute and exists but holds no client, so a check of
    // the path's form alone would let it through.
    const struct {
        const char* label;
        QStringList args;
        int status;
    } cases[] = {
        {"none", {}, 1},
        {"two", {inst, sup}, 1},
        {"four", {inst, sup, pkg, pkg}, 1},
        {"root", {QStringLiteral("/"), sup, pkg}, 2},
        {"home", {qEnvironmentVariable("HOME"), sup, pkg}, 2},
        {"relative", {QStringLiteral("opt dir/Zentrove tree"), sup, pkg}, 2},
        {"not our tree", {QString::fromStdString(s.drive.string()), sup, pkg}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.run(c.args), c.status) << c.label;
        // The refused run must not clean up either: the unpacked folder and the package are still
        // there for the next row, which uses them again.
        EXPECT_TRUE(fs::exists(support / kClientExecutable)) << c.label;
        EXPECT_TRUE(fs::exists(package)) << c.label;
        EXPECT_EQ(zt::test::readFile(s.install / "share/zentrove/version.txt"), "v1") << c.label;
        EXPECT_EQ(zt::test::readFile(s.drive / "document.txt"), "mine") << c.label;
    }
    // The old client is not started after a refusal, in contrast to a failed copy, so none of the
    // seven runs may leave a marker.
    EXPECT_TRUE(fs::is_empty(s.markers));
}

// Calls runReplanter within the test process, because the command line offers no way to shorten
// the wait for the lock. The test holds the lock itself: flock locks belong to the open file, so a
// second opening in the same process is kept out as well.
TEST(Replanter, ClientThatNeverQuitsStopsTheUpdate) {
    Sandbox s;
    s.holdLock();
    const fs::path support = s.cache / (std::string(kUnpackPrefix) + "test");
    makeInstallTree(support, "v2");
    // The wait is cut to 300 milliseconds. The package does not exist, which does not matter here,
    // as status 3 is reached before it is needed.
    ReplanterOptions o{s.install, support, s.downloads / "none.tar.gz", s.lock, std::chrono::milliseconds(300)};
    std::string error;
    EXPECT_EQ(runReplanter(o, &error), 3);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(zt::test::readFile(s.install / "share/zentrove/version.txt"), "v1");
    EXPECT_TRUE(fs::exists(support / kClientExecutable));
}

TEST(Replanter, LeftoversAreRemovedOnlyWhenTheUpdateMadeThem) {
    Sandbox s;
    // Lacks the unpack prefix, so it is not taken for a folder made by the update, even though it
    // is passed in that role.
    const fs::path foreign = s.root / "not-an-update";
    zt::test::writeFile(foreign / "keep.txt", "keep");
    // A folder with a package's name: removal must be limited to regular files, and this one has
    // to stay.
    fs::create_directories(s.downloads / "pkg-folder.tar.gz");
    removeUpdateLeftovers(foreign, s.downloads / "pkg-folder.tar.gz");
    EXPECT_TRUE(fs::exists(foreign / "keep.txt"));
    EXPECT_TRUE(fs::is_directory(s.downloads / "pkg-folder.tar.gz"));
    // With the prefix in place and a regular package file, the folder goes together with its
    // contents, and so do the package and its signature, although the signature is not passed in.
    const fs::path ours = s.cache / (std::string(kUnpackPrefix) + "abc");
    zt::test::writeFile(ours / "x", "x");
    zt::test::writeFile(s.downloads / "pkg.tar.gz", "p");
    zt::test::writeFile(s.downloads / "pkg.tar.gz.sig", "s");
    removeUpdateLeftovers(ours, s.downloads / "pkg.tar.gz");
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_FALSE(fs::exists(s.downloads / "pkg.tar.gz"));
    EXPECT_FALSE(fs::exists(s.downloads / "pkg.tar.gz.sig"));
}
