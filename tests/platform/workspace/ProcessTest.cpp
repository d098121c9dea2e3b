/*
 * Runs small system programs through runProgram and checks the captured streams, the exit status
 * and the flags for started, crashed and timed out. A refused path or an expired time limit is
 * reported through the Error, while a program that ran and failed shows that in its result alone.
 * Bad paths are also given to startDetached, which has to refuse them with the same codes.
 */
#include "platform/workspace/Process.h"

#include "tests/platform/workspace/PrintError.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <thread>

using namespace zt::workspace;
using namespace std::chrono_literals;

TEST(Process, ArgumentsReachTheProgramLiterally) {
    // The first argument is printf's format, which printf reuses for each later argument, giving
    // one line apiece. The null QString must arrive as an empty argument and makes the blank line
    // before the last one. A shell in between would have expanded $(id) and the asterisk.
    const QStringList args = {QStringLiteral("%s\n"), QStringLiteral("a b"), QStringLiteral("$(id)"),
                              QStringLiteral("; rm -rf x"), QStringLiteral("*"), QString(),
                              QStringLiteral("ünï")};
    zt::Error error;
    const ProcessResult r = runProgram(QStringLiteral("/usr/bin/printf"), args, std::nullopt, &error);
    EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(QString::fromUtf8(r.standardOutput), QStringLiteral("a b\n$(id)\n; rm -rf x\n*\n\nünï\n"));
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
    zt::Error error;
    const ProcessResult r = runProgram(QStringLiteral("/bin/sh"),
                                       {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")},
                                       std::nullopt, &error);
    EXPECT_TRUE(error.isNull());  // a program that ran and failed is no error
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.crashed);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.standardOutput, "out\n");
    EXPECT_EQ(r.standardError, "err\n");
    EXPECT_EQ(programOutput(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo x; exit 1")}),
              QStringLiteral("x\n"));
}

TEST(Process, LargeOutputAndSignalledEnd) {
    // Three million bytes are far more than a pipe buffers, so head would block for good unless
    // its output is drained while it runs.
    const ProcessResult big =
        runProgram(QStringLiteral("/usr/bin/head"), {QStringLiteral("-c"), QStringLiteral("3000000"), QStringLiteral("/dev/zero")});
    EXPECT_TRUE(big.succeeded());
    EXPECT_EQ(big.standardOutput.size(), 3000000);

    const ProcessResult crash =
        runProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -KILL $$")});
    EXPECT_TRUE(crash.started);
    EXPECT_TRUE(crash.crashed);
    EXPECT_FALSE(crash.succeeded());
}

TEST(Process, TimeoutKillsTheProgramAndKeepsEarlyOutput) {
    zt::Error error;
    // With exec, sleep takes the shell's place, so the kill hits the process that holds the output
    // pipes. A sleep started as a child would survive the shell and keep them open.
    const ProcessResult r = runProgram(QStringLiteral("/bin/sh"),
                                       {QStringLiteral("-c"), QStringLiteral("echo early; exec sleep 60")}, 200ms,
                                       &error);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "early\n");
    EXPECT_EQ(error, zt::Error::posix(ETIMEDOUT));
}

TEST(Process, BadProgramPathsAreRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plain = dir.filePath(QStringLiteral("plain"));
    {
        QFile f(plain);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        // Leaves out the execute bits, so the EACCES below can only come from them.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    struct Case {
        QString program;
        int errnoValue;
    };
    // Anything but an absolute path is EINVAL, even plain "sh", so PATH is not searched. Absolute
    // paths get as far as the file itself: missing is ENOENT, present but not runnable is EACCES.
    const Case cases[] = {
        {QString(), EINVAL},
        {QStringLiteral("sh"), EINVAL},
        {QStringLiteral("./sh"), EINVAL},
        {QStringLiteral("bin/sh"), EINVAL},
        {QStringLiteral("/nonexistent/zt-tool"), ENOENT},
        {plain, EACCES},                     // not executable
        {QStringLiteral("/usr/bin"), EACCES},       // a folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        zt::Error error;
        const ProcessResult r = runProgram(c.program, {QStringLiteral("-c"), QStringLiteral("true")}, 1s, &error);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.succeeded());
        EXPECT_EQ(error, zt::Error::posix(c.errnoValue));

        zt::Error detachedError;
        // A value no real process has, to show that a failed start leaves the output untouched.
        qint64 pid = -1;
        EXPECT_FALSE(startDetached(c.program, {}, &pid, &detachedError));
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(detachedError, zt::Error::posix(c.errnoValue));
    }
}

TEST(Process, RunsFromAWorkerThread) {
    ProcessResult r;
    std::thread t([&] { r = runProgram(QStringLiteral("/bin/echo"), {QStringLiteral("worker")}); });
    t.join();
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "worker\n");
}
