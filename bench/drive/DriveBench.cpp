// The drive benchmark: one run against the fake server on loopback, with the
// real Tarnhold (started by the development launcher) mounting the volume.
// Prints each figure beside its reference, with the ratio and the bar:
//   warm read   a cached document through the mount vs its backing file;
//               the backing file through the pass-through for reference
//   cold read   the first read through the mount vs a pass-through file
//               system on platform/fs (the FUSE round-trip limit); curl of
//               the same bytes from the fake storage for reference
//   listing     ls -l of a folder of N entries through the mount, first and
//               second time, vs ls -l of a local folder of the same names
//   held        a re-read with the kernel's pages dropped and the blocks held,
//               vs the same through the pass-through
//   memory      Tarnhold's peak resident set after listing M items in all
//   big folder  ls -l of one folder of B entries, first and second time
//   upload      a document of the same size copied onto the volume, from its
//               close until the fake storage holds all of it, vs a curl PUT
//               of the same bytes to the fake storage
// Run it through bench/drive/run, which provides the session bus and keyring.
//
//   bench_drive [--size-mib 256] [--entries 10000] [--items 100000] [--big-folder 100000]
#include "bench/drive/PassThroughFileSystem.h"
#include "platform/fs/Mounts.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/notify/DistributedCenter.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

using zt::docserver::DocServer;
using zt::docserver::DocState;

namespace {

const QString kAccount = QStringLiteral("bench");
const QString kPassword = QStringLiteral("bench-password");

struct Options {
    qint64 sizeMiB = 256;
    int entries = 10000;
    int items = 100000;
    int bigFolder = 100000;  // entries of the one large folder; 0 leaves it out
};

[[noreturn]] void fail(const QString& what) {
    std::fprintf(stderr, "bench_drive: %s\n", qPrintable(what));
    std::exit(1);
}

// Wall time of a tool run, in seconds; fails the run when the tool fails.
double timed(const QString& program, const QStringList& args) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        fail(QStringLiteral("%1 %2 failed: %3").arg(program, args.join(' '), QString::fromUtf8(p.readAllStandardError())));
    return double(t.nsecsElapsed()) / 1e9;
}

double ddRead(const QString& path, const QString& bs) {
    return timed("/bin/dd", {"if=" + path, "of=/dev/null", "bs=" + bs, "status=none"});
}

// Best of three: the warm figures are short enough for a process start to show.
double bestOf3(const std::function<double()>& run) { return std::min({run(), run(), run()}); }

double lsLong(const QString& path) { return timed("/bin/ls", {"-l", path}); }

bool waitForProcessEnd(pid_t pid, int timeoutMs) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    struct pollfd p = {fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    ::close(fd);
    return r == 1;
}

qint64 peakResidentKiB(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

QByteArray patterned(qint64 size) {
    QByteArray out(size, Qt::Uninitialized);
    auto* p = reinterpret_cast<quint64*>(out.data());
    for (qint64 i = 0; i < size / 8; ++i) p[i] = quint64(i) * 0x9E3779B97F4A7C15ull;
    return out;
}

QString name(int i) { return QStringLiteral("entry-%1.txt").arg(i, 6, 10, QLatin1Char('0')); }

void row(const char* figure, const QString& mine, const QString& reference, double ratio, const char* bar) {
    std::printf("%-34s %16s %26s %8s   %s\n", figure, qPrintable(mine), qPrintable(reference),
                ratio > 0 ? qPrintable(QString::number(ratio, 'f', 2)) : "", bar);
}

QString rate(double bytes, double seconds) { return QStringLiteral("%1 MB/s").arg(bytes / seconds / 1e6, 0, 'f', 0); }
QString secs(double s) { return QStringLiteral("%1 s").arg(s, 0, 'f', 3); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options opt;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--size-mib") opt.sizeMiB = args[i + 1].toLongLong();
        else if (args[i] == "--entries") opt.entries = args[i + 1].toInt();
        else if (args[i] == "--items") opt.items = args[i + 1].toInt();
        else if (args[i] == "--big-folder") opt.bigFolder = args[i + 1].toInt();
        else fail("usage: bench_drive [--size-mib N] [--entries N] [--items N] [--big-folder N]");
    }
    const QString bin = QCoreApplication::applicationDirPath() + "/../../bin";
    if (!QFileInfo(bin + "/Tarnhold").isExecutable() || !QFileInfo(bin + "/Zentrove").isExecutable())
        fail("Tarnhold and the launcher must be built in " + bin);

    QTemporaryDir tmp;
    if (!tmp.isValid()) fail("no temporary folder");
    const QString mnt = tmp.filePath("mnt"), passMnt = tmp.filePath("pass"), home = tmp.filePath("home");
    const qint64 size = opt.sizeMiB * 1024 * 1024;

    // ---- server: one large document, folders of `entries` names up to `items` in all
    zt::docserver::PasswordKey key = zt::docserver::PasswordKey::create(tmp.path());
    if (!key.ok()) fail(key.error);
    DocServer server;
    QString objectKey;
    int folders = 0;
    server.withState([&](DocState& s) {
        s.setPasswordKey(key.keyPem);
        const QString user = s.addUser(kAccount, kPassword).id;
        const QString space = s.addSpace(user, 1, "Bench");
        objectKey = s.entry(s.addFile(space, "doc.bin", patterned(size)))->objectKey;
        for (int listed = 0; listed < opt.items; listed += opt.entries, ++folders) {
            const QString folder = s.addFolder(space, QStringLiteral("folder%1").arg(folders));
            for (int i = 0; i < opt.entries; ++i) s.addFile(folder, name(i), QByteArray());
        }
        if (opt.bigFolder > 0) {
            const QString big = s.addFolder(space, QStringLiteral("big"));
            for (int i = 0; i < opt.bigFolder; ++i) s.addFile(big, name(i), QByteArray());
        }
    });
    if (!server.start()) fail(server.lastError());

    // ---- the drive service, started by the client stand-in
    for (const char* d : {"config", "data", "cache", "run"}) QDir().mkpath(home + "/" + d);
    QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ZT_LAUNCHER_PASSWORD", kPassword);
    env.remove("ZT_LOG_STDERR");
    const QString logPath = tmp.filePath("service.log");
    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.setStandardOutputFile(logPath);
    launcher.start(bin + "/Zentrove", {"--server", "127.0.0.1", "--port", QString::number(server.port()), "--account",
                                       kAccount, "--certificate", key.certificatePath, "--mount-point", mnt});
    if (!launcher.waitForStarted()) fail("launcher not started");
    const auto log = [&] {
        QFile f(logPath);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    if (!zt::test::waitForMountTable([&] { return zt::fs::isMounted(mnt) || launcher.state() == QProcess::NotRunning; },
                           60000) ||
        !zt::fs::isMounted(mnt))
        fail("the volume was not mounted:\n" + log());
    const auto pidMatch = QRegularExpression("drive service started \\(pid (\\d+)\\)").match(log());
    const pid_t tarnhold = pid_t(pidMatch.captured(1).toInt());
    if (tarnhold <= 0) fail("no drive service pid");

    const QString space = mnt + "/MyDocuments.localized/Bench";
    timed("/bin/ls", {mnt});
    timed("/bin/ls", {mnt + "/MyDocuments.localized"});
    timed("/bin/ls", {space});
    const QString doc = space + "/doc.bin";

    // ---- cold read, then warm reads of the now cached document
    const double cold = ddRead(doc, "1M");
    const double warm1M = bestOf3([&] { return ddRead(doc, "1M"); });
    const double warm4k = bestOf3([&] { return ddRead(doc, "4k"); });

    // Held re-read: the kernel's pages of the document dropped, its blocks
    // held by the drive service, so every read is a request served from the
    // backing file.
    const auto dropPages = [](const QString& path) {
        const int fd = ::open(path.toUtf8().constData(), O_RDONLY);
        if (fd < 0) fail("cannot open " + path);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    };
    const double held = bestOf3([&] {
        dropPages(doc);
        return ddRead(doc, "1M");
    });

    QString backing;
    for (QDirIterator it(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString p = it.next();
        if (QFileInfo(p).size() == size) backing = p;
    }
    if (backing.isEmpty()) fail("no backing file of the document");
    const double direct1M = bestOf3([&] { return ddRead(backing, "1M"); });
    const double direct4k = bestOf3([&] { return ddRead(backing, "4k"); });

    // ---- the same bytes through a pass-through on platform/fs, same configuration and options
    double pass = 0, passWarm1M = 0, passHeld = 0;
    {
        PassThroughFileSystem delegate(QFileInfo(backing).absolutePath());
        zt::fs::UserFileSystem fs(delegate);
        bool up = false, down = false;
        QObject::connect(&fs, &zt::fs::UserFileSystem::didMount, [&] { up = true; });
        QObject::connect(&fs, &zt::fs::UserFileSystem::didUnmount, [&] { down = true; });
        QObject::connect(&fs, &zt::fs::UserFileSystem::mountFailed, [&] { down = true; });
        QDir().mkpath(passMnt);
        fs.mount(passMnt, {"volname=Zentrove", "volicon=/none", "daemon_timeout=300"});
        QDeadlineTimer deadline(30000);
        while (!up && !down && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        if (!up) fail("the pass-through was not mounted");
        const QString passFile = passMnt + "/" + QFileInfo(backing).fileName();
        pass = ddRead(passFile, "1M");
        passHeld = bestOf3([&] {
            dropPages(passFile);
            return ddRead(passFile, "1M");
        });
        passWarm1M = bestOf3([&] { return ddRead(passFile, "1M"); });
        zt::fs::forceDetach(passMnt);
        while (!down) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    const double curl = timed("/usr/bin/curl", {"-s", "-o", "/dev/null", server.baseUrl() + "/oss/" + objectKey});

    // ---- listing
    const QString many = space + "/folder0";
    const double listCold = lsLong(many);
    const double listWarm = lsLong(many);
    const QString local = tmp.filePath("local");
    QDir().mkpath(local);
    for (int i = 0; i < opt.entries; ++i) {
        QFile f(local + "/" + name(i));
        if (!f.open(QIODevice::WriteOnly)) fail("local folder not made");
    }
    lsLong(local);
    const double localList = lsLong(local);

    // ---- upload of a new document, from its close to the storage holding it
    const QString upLocal = tmp.filePath("up.bin");
    {
        QByteArray bytes = patterned(size);
        for (qint64 i = 0; i < bytes.size(); i += 4096) bytes[i] = char(i / 4096);
        QFile f(upLocal);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) fail("upload source not written");
    }
    const auto storedUpload = [&] {
        bool held = false;
        server.withState([&](DocState& s) {
            for (const auto* sp : s.spacesOf(s.userByAccount(kAccount)->id, 1))
                if (const auto* e = s.childNamed(sp->docid, "up.bin")) held = e->size == size;
        });
        return held;
    };
    timed("/bin/cp", {upLocal, space + "/up.bin"});
    QElapsedTimer upTimer;
    upTimer.start();
    QDeadlineTimer upDeadline(600000);
    while (!storedUpload() && !upDeadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double upload = double(upTimer.nsecsElapsed()) / 1e9;
    if (!storedUpload()) fail("the copied document did not reach the server:\n" + log());
    const double curlPut = timed("/usr/bin/curl", {"-s", "-o", "/dev/null", "-T", upLocal, server.baseUrl() + "/oss/benchput"});

    // ---- memory after listing `items` in all
    for (int i = 1; i < folders; ++i) lsLong(space + QStringLiteral("/folder%1").arg(i));
    const qint64 peakKiB = peakResidentKiB(tarnhold);

    // ---- one folder of `bigFolder` entries
    double bigCold = 0, bigWarm = 0;
    qint64 bigPeakKiB = 0;
    if (opt.bigFolder > 0) {
        bigCold = lsLong(space + "/big");
        bigWarm = lsLong(space + "/big");
        bigPeakKiB = peakResidentKiB(tarnhold);
    }

    // ---- stop
    zt::notify::DistributedCenter::defaultCenter().post("NotificationStopZentroveTarnhold");
    const bool ended = waitForProcessEnd(tarnhold, 60000);
    launcher.waitForFinished(30000);
    const bool unmounted = zt::test::waitForMountTable([&] { return !zt::fs::isMounted(mnt); }, 10000);
    if (!unmounted) ::umount2(mnt.toUtf8().constData(), MNT_DETACH);

    std::printf("\ndrive benchmark: %lld MiB document, %d entries per folder, %d items listed\n\n",
                static_cast<long long>(opt.sizeMiB), opt.entries, folders * opt.entries);
    std::printf("%-34s %16s %26s %8s   %s\n", "figure", "mount", "reference", "ratio", "bar");
    // Ratios are speed of the mount / speed of the reference (time ratios for listings).
    row("warm read, dd bs=1M", rate(size, warm1M), "direct " + rate(size, direct1M), direct1M / warm1M, "");
    row("  vs the pass-through, same layer", "", "pass-through " + rate(size, passWarm1M), passWarm1M / warm1M,
        ">= 0.9 (mount/pass)");
    row("warm read, dd bs=4k", rate(size, warm4k), "direct " + rate(size, direct4k), direct4k / warm4k, "");
    row("held re-read, kernel pages dropped", rate(size, held), "pass-through " + rate(size, passHeld),
        passHeld / held, ">= 0.8 (mount/pass)");
    row("cold read, dd bs=1M", rate(size, cold), "pass-through " + rate(size, pass), pass / cold, ">= 0.45 (mount/pass)");
    row("  same bytes by curl from storage", "", rate(size, curl), 0, "");
    row("ls -l of a folder, first time", secs(listCold), "local " + secs(localList), listCold / localList,
        "<= 5 (mount/local)");
    row("ls -l of a folder, second time", secs(listWarm), "local " + secs(localList), listWarm / localList,
        "<= 2.5 (mount/local)");
    row("upload, close to storage", rate(size, upload), "curl PUT " + rate(size, curlPut), curlPut / upload,
        ">= 0.5 (rate ratio)");
    row("Tarnhold peak RSS", QStringLiteral("%1 MiB").arg(peakKiB / 1024.0, 0, 'f', 1),
        QStringLiteral("after %1 items").arg(folders * opt.entries), 0, "<= 120 MiB");
    if (opt.bigFolder > 0) {
        row("ls -l of one big folder, first", secs(bigCold), QStringLiteral("%1 entries").arg(opt.bigFolder), 0,
            "<= 12 s");
        row("ls -l of one big folder, second", secs(bigWarm), "", 0, "<= 3 s");
        row("Tarnhold peak RSS after it", QStringLiteral("%1 MiB").arg(bigPeakKiB / 1024.0, 0, 'f', 1), "", 0,
            "<= 300 MiB");
    }
    std::printf("\ndrive service %s, volume %s\n", ended ? "exited" : "DID NOT EXIT",
                unmounted ? "unmounted" : "WAS STILL MOUNTED");
    return ended && unmounted ? 0 : 1;
}
