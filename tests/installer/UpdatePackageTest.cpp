// The update package: download names, signatures and unpacking of real archives.

#include "installer/ZTUpdatePackage.h"
#include "tests/installer/InstallerTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace zt::installer;
using zt::test::ArchiveEntry;

namespace {

fs::path tempPath(const QTemporaryDir& d) { return fs::path(d.path().toStdString()); }

// is_directory is asked first because is_empty throws for a path that does not exist; a missing
// folder thus gives false.
bool isEmptyFolder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

}  // namespace

TEST(UpdatePackage, DownloadNameIsAPlainFileNameOrNothing) {
    // An empty name means refused. The name is the last path segment without query and fragment,
    // with percent escapes decoded, so "pkg%20v2.tar.gz?sig=1#x" gives "pkg v2.tar.gz". The checks
    // must follow the decoding: %2E%2E turns into ".." and a%2Fb into "a/b", which look harmless
    // before it. An escape cut short, such as "%2", is refused as well.
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://127.0.0.1:8080/oss/Zentrove-update.tar.gz", "Zentrove-update.tar.gz"},
        {"https://h/a/b/pkg%20v2.tar.gz?sig=1#x", "pkg v2.tar.gz"},
        {"http://h/oss/..", ""},
        {"http://h/oss/.", ""},
        {"http://h/oss/", ""},
        {"http://h", ""},
        {"http://h/oss/%2E%2E", ""},
        {"http://h/oss/a%2Fb", ""},
        {"http://h/oss/a%00b", ""},
        {"http://h/oss/bad%2", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(plainDownloadName(c.url), c.name) << c.url;
}

TEST(UpdatePackage, DownloadTargetReplacesOnlyARegularFile) {
    QTemporaryDir dir;
    const fs::path downloads = tempPath(dir);
    fs::path target;
    std::string error;

    // An older download of the same name is removed, so the target path is free afterwards; a name
    // not yet in use is accepted too.
    zt::test::writeFile(downloads / "pkg.tar.gz", "old");
    ASSERT_TRUE(prepareDownloadTarget(downloads, "pkg.tar.gz", &target, &error)) << error;
    EXPECT_EQ(target, downloads / "pkg.tar.gz");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(prepareDownloadTarget(downloads, "fresh.tar.gz", &target, &error)) << error;

    zt::test::writeFile(downloads / "folder.tar.gz" / "keep.txt", "keep");
    EXPECT_FALSE(prepareDownloadTarget(downloads, "folder.tar.gz", &target, &error));
    EXPECT_TRUE(fs::exists(downloads / "folder.tar.gz" / "keep.txt"));

    zt::test::writeFile(downloads / "elsewhere.txt", "keep");
    // The link is refused although it leads to a regular file. Writing through it would change a
    // file elsewhere, so the entry itself is judged and not its target.
    fs::create_symlink(downloads / "elsewhere.txt", downloads / "link.tar.gz");
    EXPECT_FALSE(prepareDownloadTarget(downloads, "link.tar.gz", &target, &error));
    EXPECT_TRUE(fs::is_symlink(downloads / "link.tar.gz"));

    // Joined to the folder, "" and "." would mean the folder itself, ".." its parent and "a/b"
    // something deeper. None of these is a file directly inside it.
    for (const char* hostile : {"", ".", "..", "a/b"}) {
        // Cleared on each pass so that the message checked below comes from this refusal and not
        // from an earlier one.
        error.clear();
        EXPECT_FALSE(prepareDownloadTarget(downloads / "folder.tar.gz", hostile, &target, &error)) << hostile;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(zt::test::readFile(downloads / "folder.tar.gz" / "keep.txt"), "keep");
}

TEST(UpdatePackage, OnlyAGoodSignatureLetsThePackageBeUnpacked) {
    QTemporaryDir dir;
    const fs::path root = tempPath(dir);
    const fs::path archive = root / "pkg.tar.gz";
    ASSERT_TRUE(zt::test::writeArchive(archive, {{"bin", AE_IFDIR, "", "", 0755},
                                                 {"bin/Zentrove", AE_IFREG, "#!/bin/sh\n", "", 0755},
                                                 {"share/readme.txt", AE_IFREG, "two"}}));
    zt::test::TestKey key, otherKey;
    ASSERT_TRUE(key.writePublicPem(root / "public.pem"));
    // The signature covers the compressed archive as it lies on disk, not the files inside.
    const std::string data = zt::test::readFile(archive);
    fs::path sig = archive;
    // Appending with += extends the file name to pkg.tar.gz.sig; the / operator would add a new
    // path component.
    sig += ".sig";
    fs::create_directory(root / "cache");

    // The good signature must stay last: it leaves an unpacked folder in the shared cache, and the
    // rows that fail expect that cache to be empty.
    const struct {
        const char* label;
        std::string signature;  // empty: no signature file
        bool ok;
    } cases[] = {
        {"signed by another key", otherKey.sign(data), false},
        {"signature of other data", key.sign(data + "x"), false},
        {"signature cut short", key.sign(data).substr(0, 10), false},
        {"missing", "", false},
        {"good", key.sign(data), true},
    };
    for (const auto& c : cases) {
        // Takes away the signature of the previous row, otherwise the row "missing" would still
        // find one.
        fs::remove(sig);
        if (!c.signature.empty()) zt::test::writeFile(sig, c.signature);
        fs::path unpacked;
        std::string error;
        const bool ok = preparePackage(archive, root / "public.pem", root / "cache", &unpacked, &error);
        EXPECT_EQ(ok, c.ok) << c.label << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.label;
            EXPECT_TRUE(isEmptyFolder(root / "cache")) << c.label;
        } else {
            EXPECT_EQ(unpacked.parent_path(), root / "cache");
            // rfind with position 0 looks at the start alone, so a result of 0 means that the name
            // begins with the prefix.
            EXPECT_EQ(unpacked.filename().string().rfind(kUnpackPrefix, 0), 0u);
            // The folder has to be open to its owner alone, mode 0700, whatever modes the archive
            // entries carry.
            EXPECT_EQ(fs::status(unpacked).permissions() & fs::perms::all, fs::perms::owner_all);
            EXPECT_EQ(zt::test::readFile(unpacked / "share/readme.txt"), "two");
            EXPECT_TRUE(fs::is_regular_file(unpacked / kClientExecutable));
        }
    }

    std::string error;
    // The good signature from the last row is still in place, so these refusals come from the key
    // file or the absent archive and not from the signature.
    EXPECT_FALSE(verifySignature(archive, sig, root / "missing.pem", &error));
    // Has the frame of a PEM key but no key inside, so finding and opening the file is not enough.
    zt::test::writeFile(root / "junk.pem", "-----BEGIN PUBLIC KEY-----\njunk\n-----END PUBLIC KEY-----\n");
    EXPECT_FALSE(verifySignature(archive, sig, root / "junk.pem", &error));
    EXPECT_FALSE(verifySignature(root / "absent.tar.gz", sig, root / "public.pem", &error));
}

TEST(UpdatePackage, ShippedKeyIsReadAndASettingOverridesIt) {
    const fs::path resources = qEnvironmentVariable("ZT_RESOURCES_DIR").toStdString();
    // The variable would win over the shipped key, so it has to be unset before the default path
    // can be seen.
    qunsetenv("ZT_UPDATE_PUBLIC_KEY");
    const fs::path shipped = updatePublicKeyPath(resources);
    EXPECT_EQ(shipped, resources / "security/update_public_key.pem");
    QTemporaryDir dir;
    const fs::path root = tempPath(dir);
    zt::test::writeFile(root / "a", "data");
    // 64 bytes is the length of an Ed25519 signature, so the content is what is wrong here, not
    // the size.
    zt::test::writeFile(root / "a.sig", std::string(64, 'x'));
    std::string error;
    EXPECT_FALSE(verifySignature(root / "a", root / "a.sig", shipped, &error));
    EXPECT_EQ(error, "the signature of the update package is not valid");  // the key itself was read
    // No such file is needed: the function returns the path from the variable as it stands, and
    // the resources folder no longer plays a part.
    qputenv("ZT_UPDATE_PUBLIC_KEY", "/elsewhere/key.pem");
    EXPECT_EQ(updatePublicKeyPath(resources), fs::path("/elsewhere/key.pem"));
    qunsetenv("ZT_UPDATE_PUBLIC_KEY");
}

TEST(UpdatePackage, HostileEntriesRefuseTheWholeArchive) {
    // Each entry would reach outside the unpacked folder or is of a kind that an update does not
    // contain. "bin/../../escape.txt" starts inside but resolves to one level above, so checking
    // the first component would not be enough.
    const struct {
        const char* label;
        ArchiveEntry entry;
    } cases[] = {
        {"absolute name", {"/tmp/zt-escape-abs", AE_IFREG, "x"}},
        {"parent name", {"../escape.txt", AE_IFREG, "x"}},
        {"parent inside", {"bin/../../escape.txt", AE_IFREG, "x"}},
        {"symlink", {"bin/link", AE_IFLNK, "", "../../escape.txt"}},
        {"hardlink", {"bin/hard", AE_IFREG, "", "/etc/passwd"}},
        {"fifo", {"bin/fifo", AE_IFIFO}},
        {"device", {"bin/dev", AE_IFCHR}},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const fs::path root = tempPath(dir);
        fs::create_directories(root / "cache");
        const fs::path archive = root / "pkg.tar.gz";
        // The bad entry comes third, after two good ones, so unpacking may already have written
        // files by the time it is met. Refusing has to take those back as well.
        ASSERT_TRUE(zt::test::writeArchive(archive, {{"bin", AE_IFDIR, "", "", 0755},
                                                     {"bin/Zentrove", AE_IFREG, "one"},
                                                     c.entry,
                                                     {"share/after.txt", AE_IFREG, "after"}}))
            << c.label;
        fs::path unpacked;
        std::string error;
        EXPECT_FALSE(unpackArchive(archive, root / "cache", &unpacked, &error)) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
        // This covers two things: a half-filled unpack folder left behind, and an entry such as
        // "../escape.txt", which from a folder directly under cache would land in cache itself.
        EXPECT_TRUE(isEmptyFolder(root / "cache")) << c.label;
        EXPECT_FALSE(fs::exists(root / "escape.txt")) << c.label;
        EXPECT_FALSE(fs::exists("/tmp/zt-escape-abs")) << c.label;
    }
}

TEST(UpdatePackage, DamagedArchiveIsRefused) {
    QTemporaryDir dir;
    const fs::path root = tempPath(dir);
    fs::create_directories(root / "cache");
    // The content is a single repeated letter and shrinks to far less than 100000 bytes, so the
    // cut below is taken from the compressed size and ends inside the gzip data.
    ASSERT_TRUE(zt::test::writeArchive(root / "pkg.tar.gz", {{"bin/Zentrove", AE_IFREG, std::string(100000, 'z')}}));
    const std::string whole = zt::test::readFile(root / "pkg.tar.gz");
    zt::test::writeFile(root / "cut.tar.gz", whole.substr(0, whole.size() / 2));
    zt::test::writeFile(root / "junk.tar.gz", "not an archive at all");
    for (const char* name : {"cut.tar.gz", "junk.tar.gz"}) {
        std::string error;
        // The output path may be null when the caller does not want it. The two archives share one
        // cache, so the first must leave nothing behind for the second check to hold.
        EXPECT_FALSE(unpackArchive(root / name, root / "cache", nullptr, &error)) << name;
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(isEmptyFolder(root / "cache")) << name;
    }
}
