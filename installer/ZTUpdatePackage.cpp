/*
 * Takes an update package from its download URL to an unpacked folder. The name helpers derive a
 * plain file name and clear its place in the download folder; preparePackage then checks the
 * detached signature over the archive's bytes and unpacks only when that check succeeds. Unpacking
 * couples a libarchive reader to a libarchive disk writer, entry by entry, inside a newly made
 * folder that is deleted again if a step fails. No state is shared between calls: results leave
 * through return values and pointer parameters.
 */
#include "installer/ZTUpdatePackage.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace zt::installer {

namespace {

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Loads the whole file into memory. An empty file reads successfully, so a caller that needs
// content has to test for it, as verifySignature does for the signature.
bool readWhole(const fs::path& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An entry name is safe when it is relative and has no ".." component.
bool isSafeEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    size_t start = 0;
    // Whole components are compared, so "a..b/c" passes while "a/../b" is refused. The loop
    // condition includes start == size because a name such as "bin/" ends in an empty last
    // component.
    while (start <= name.size()) {
        const size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool isPlainFileName(const std::string& name) {
    // A NUL is refused because system calls taking C strings would end the name there and act on a
    // different file.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string plainDownloadName(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = path.find('/', scheme + 3);
        // A URL with a host but no path yields an empty string here; otherwise the host would be
        // taken for the file name.
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    const size_t last = path.rfind('/');
    const std::string raw = last == std::string::npos ? path : path.substr(last + 1);
    std::string name;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%') {
            // An escape needs two more characters: in "a%4" i is 1 and the size 3, so the name is
            // refused.
            if (i + 2 >= raw.size()) return {};
            const int hi = hexValue(raw[i + 1]);
            const int lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) return {};
            // "%41" gives 4 * 16 + 1 = 65, the letter "A".
            name.push_back(char(hi * 16 + lo));
            i += 2;
        } else {
            name.push_back(raw[i]);
        }
    }
    // Checked after decoding, since "%2F" turns into a slash only then and must not smuggle a
    // folder into the name.
    return isPlainFileName(name) ? name : std::string();
}

bool prepareDownloadTarget(const fs::path& folder, const std::string& name, fs::path* target,
                           std::string* error) {
    if (!isPlainFileName(name)) {
        setError(error, "the download name is not a plain file name");
        return false;
    }
    const fs::path place = folder / name;
    std::error_code ec;
    // Does not follow links, so a link is seen as a link and refused below. A status that cannot
    // be read is not not_found either, and is refused too.
    const fs::file_status st = fs::symlink_status(place, ec);
    if (st.type() == fs::file_type::regular) {
        if (!fs::remove(place, ec)) {
            setError(error, "cannot remove the earlier download: " + ec.message());
            return false;
        }
    } else if (st.type() != fs::file_type::not_found) {
        setError(error, "something other than a file is in the way of the download");
        return false;
    }
    if (target) *target = place;
    return true;
}

fs::path updatePublicKeyPath(const fs::path& resourcesDir) {
    if (const char* env = std::getenv("ZT_UPDATE_PUBLIC_KEY"); env && *env) return fs::path(env);
    return resourcesDir / "security" / "update_public_key.pem";
}

bool verifySignature(const fs::path& file, const fs::path& signature, const fs::path& publicKeyPem,
                     std::string* error) {
    std::string data, sig, pem;
    if (!readWhole(file, &data)) {
        setError(error, "the update package cannot be read");
        return false;
    }
    // An empty signature file is treated like a missing one.
    if (!readWhole(signature, &sig) || sig.empty()) {
        setError(error, "the update package has no signature");
        return false;
    }
    if (!readWhole(publicKeyPem, &pem)) {
        setError(error, "the update key cannot be read");
        return false;
    }
    // The BIO reads straight from pem without copying it, so pem has to outlive bio; it does,
    // being declared earlier.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key) {
        setError(error, "the update key is not a PEM public key");
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const int type = EVP_PKEY_get_base_id(key.get());
    // Ed25519 and Ed448 do their own hashing and OpenSSL wants a null digest for them; other key
    // types are checked over SHA-256.
    const EVP_MD* md = (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) {
        setError(error, "the signature check cannot be set up");
        return false;
    }
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                    reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Only 1 means a valid signature. Zero is a mismatch and a negative value an error, so a plain
    // truth test would let errors through.
    if (ok != 1) {
        setError(error, "the signature of the update package is not valid");
        return false;
    }
    return true;
}

bool unpackArchive(const fs::path& archive, const fs::path& parent, fs::path* unpacked, std::string* error) {
    // Entry names are checked here and written below an absolute, normal
    // destination; libarchive refuses links and ".." on the way as well.
    std::error_code absEc;
    // The writer's no-".." option looks at the full destination path, so a ".." left in parent
    // would make it refuse entries.
    const fs::path base = fs::absolute(parent, absEc).lexically_normal();
    std::string templ = (base / (std::string(kUnpackPrefix) + "XXXXXX")).string();
    // mkdtemp creates the folder and writes the chosen name over the X characters in templ, which
    // is why dest is built from templ afterwards.
    if (!::mkdtemp(templ.data())) {
        setError(error, std::string("cannot make the unpack folder: ") + std::strerror(errno));
        return false;
    }
    const fs::path dest(templ);
    std::unique_ptr<struct archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    std::unique_ptr<struct archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
    // Compression and archive format are detected from the content, not from the file name.
    archive_read_support_filter_all(in.get());
    archive_read_support_format_all(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    // Doubles as the loop control: while it is empty all went well, and the first reason stored
    // ends the work and is the one reported.
    std::string failure;
    if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
        failure = std::string("the update package is not a readable archive: ") + archive_error_string(in.get());
    }
    struct archive_entry* entry = nullptr;
    while (failure.empty()) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings count as damage too, because nothing but ARCHIVE_OK is accepted.
        if (r != ARCHIVE_OK) {
            failure = std::string("the update package is damaged: ") + archive_error_string(in.get());
            break;
        }
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        const mode_t type = archive_entry_filetype(entry);
        if (!isSafeEntryName(name)) {
            failure = "the update package holds an entry outside its folder: " + name;
            break;
        }
        // A hard link entry can carry the type of a regular file, so the link targets are tested
        // as well as the type.
        if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
            failure = "the update package holds a link or special file: " + name;
            break;
        }
        archive_entry_set_pathname(entry, (dest / name).c_str());
        // Drops the setuid, setgid and sticky bits and write access for group and others: 04777
        // becomes 0755 and 0664 becomes 0644.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            failure = std::string("cannot unpack ") + name + ": " + archive_error_string(out.get());
            break;
        }
        if (type == AE_IFREG) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            int rr;
            // Each block comes with its own offset, so gaps in sparse files are kept. The loop
            // ends normally with ARCHIVE_EOF.
            while ((rr = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
                    failure = std::string("cannot write ") + name + ": " + archive_error_string(out.get());
                    break;
                }
            }
            // After a failed write rr is still ARCHIVE_OK, so failure is tested first to keep the
            // write error from being replaced.
            if (failure.empty() && rr != ARCHIVE_EOF) {
                failure = std::string("the update package is damaged: ") + archive_error_string(in.get());
            }
        }
        if (failure.empty() && archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            failure = std::string("cannot finish ") + name + ": " + archive_error_string(out.get());
        }
    }
    // Closing applies folder permissions and times that the writer put off, so errors can still
    // appear here.
    if (failure.empty() && archive_write_close(out.get()) != ARCHIVE_OK) {
        failure = std::string("cannot finish unpacking: ") + archive_error_string(out.get());
    }
    if (!failure.empty()) {
        std::error_code ec;
        fs::remove_all(dest, ec);
        setError(error, failure);
        return false;
    }
    ::chmod(dest.c_str(), 0700);
    if (unpacked) *unpacked = dest;
    return true;
}

bool preparePackage(const fs::path& archive, const fs::path& publicKeyPem, const fs::path& unpackParent,
                    fs::path* unpacked, std::string* error) {
    fs::path sig = archive;
    // Appended to the full name, not put in place of the extension: "a.tar.gz" gives
    // "a.tar.gz.sig".
    sig += ".sig";
    if (!verifySignature(archive, sig, publicKeyPem, error)) return false;
    return unpackArchive(archive, unpackParent, unpacked, error);
}

}  // namespace zt::installer
