/*
 * Makes the input for the installer tests with libarchive and OpenSSL instead of keeping binary
 * samples. A test usually writes an archive, reads its bytes back, signs them with a TestKey and
 * stores the signature and the public key as files for the code under test. Entry names and links
 * go into the archive unchecked, so archives that an unpacker has to refuse can be built too.
 */
#pragma once
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Real archives, key pairs and signatures made in the tests.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zt::test {

// The type and link together choose the kind of entry: a regular type with a link becomes a hard
// link, AE_IFLNK a symbolic one. Content is written only for a regular entry without a link.
struct ArchiveEntry {
    std::string name;
    mode_t type = AE_IFREG;
    std::string content;  // regular files
    std::string link;     // symlink target or hardlink source
    int perm = 0644;
};

// Returns false if opening, a header, the data or closing fails. After the first failure the
// remaining entries are still built and freed, but no longer written.
inline bool writeArchive(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(a);
        return false;
    }
    bool ok = true;
    for (const ArchiveEntry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (!e.link.empty() && e.type == AE_IFREG) {
            archive_entry_set_hardlink(entry, e.link.c_str());
        } else {
            archive_entry_set_filetype(entry, e.type);
            if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
        }
        archive_entry_set_perm(entry, e.perm);
        // The size has to be set before the header is written, because a tar header states how
        // many bytes follow it.
        if (e.type == AE_IFREG && e.link.empty()) archive_entry_set_size(entry, la_int64_t(e.content.size()));
        ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
        if (ok && e.type == AE_IFREG && e.link.empty() && !e.content.empty())
            ok = archive_write_data(a, e.content.data(), e.content.size()) == la_ssize_t(e.content.size());
        archive_entry_free(entry);
    }
    // Closing comes first in the expression so that it runs even after an earlier failure. It
    // writes out the end of the archive, so its own failure counts too.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

// A file that cannot be opened reads as an empty string, so comparing it with expected text fails
// without an exception.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk when
    // the function returns. An existing file is overwritten.
    std::ofstream(path, std::ios::binary) << content;
}

// An Ed25519 key pair; the public half written as PEM.
struct TestKey {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ~TestKey() { EVP_PKEY_free(key); }
    bool writePublicPem(const std::filesystem::path& path) const {
        BIO* bio = BIO_new_file(path.c_str(), "w");
        const bool ok = bio && PEM_write_bio_PUBKEY(bio, key) == 1;
        BIO_free(bio);
        return ok;
    }
    std::string sign(const std::string& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        std::string sig;
        // No digest is named, because Ed25519 hashes internally and signs the message in one call.
        // The first EVP_DigestSign has no output buffer and just reports the length, 64 bytes; the
        // second one writes the signature. If the setup fails, the result is an empty string.
        if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
            sig.resize(len);
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size());
            sig.resize(len);
        }
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

}  // namespace zt::test
