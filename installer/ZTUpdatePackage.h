#pragma once
// An update package: an archive of an install tree with a detached signature
// beside it ("<archive>.sig"), made with the release key whose public half is
// the resource "security/update_public_key.pem".
//
// The client's part of an update (left to client/shell) is, in this order:
//   1. plainDownloadName() of the server's "downloadurl"; refuse when empty;
//   2. prepareDownloadTarget() in the download folder, then download there;
//   3. verifySignature() of the archive against updatePublicKeyPath();
//      nothing of a package that fails it is unpacked or run;
//   4. unpackArchive() into a fresh private folder below $XDG_CACHE_HOME;
//   5. startInstaller(): copy Replanter to $XDG_CACHE_HOME and start it
//      detached with (install tree, unpacked folder, archive), then quit.

#include <filesystem>
#include <string>
#include <vector>

namespace zt::installer {

// Name prefix of the folders unpackArchive() makes; Replanter removes only a
// folder so named.
inline constexpr const char* kUnpackPrefix = "zentrove-update-";
// The client executable, relative to an install tree.
inline constexpr const char* kClientExecutable = "bin/Zentrove";

// True for a plain file name: not empty, not "." or "..", no "/" and no NUL.
bool isPlainFileName(const std::string& name);

// The last path component of a download URL (query and fragment cut off,
// percent escapes decoded) when it is a plain file name; empty otherwise.
std::string plainDownloadName(const std::string& url);

// Makes room for <folder>/<name>: a regular file there is removed, nothing
// there is fine; a folder, link or anything else is refused. False (with a
// reason) when the name is not plain or the place is refused.
bool prepareDownloadTarget(const std::filesystem::path& folder, const std::string& name,
                           std::filesystem::path* target, std::string* error);

// The public key in use: $ZT_UPDATE_PUBLIC_KEY when set, else
// <resources>/security/update_public_key.pem.
std::filesystem::path updatePublicKeyPath(const std::filesystem::path& resourcesDir);

// Checks the detached signature (raw bytes) of the file with the PEM public
// key (Ed25519, or RSA/EC over SHA-256). False with a reason when the file,
// the signature or the key is missing or unreadable, or the check fails.
bool verifySignature(const std::filesystem::path& file, const std::filesystem::path& signature,
                     const std::filesystem::path& publicKeyPem, std::string* error);

// Unpacks the archive into a fresh folder "<parent>/zentrove-update-XXXXXX"
// (mode 0700). Only folders and regular files are taken; an absolute name, a
// ".." component, a link or a device refuses the whole archive. On failure
// the fresh folder is removed again and nothing else was touched.
bool unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& parent,
                   std::filesystem::path* unpacked, std::string* error);

// Verifies, then unpacks; the step before startInstaller().
bool preparePackage(const std::filesystem::path& archive, const std::filesystem::path& publicKeyPem,
                    const std::filesystem::path& unpackParent, std::filesystem::path* unpacked,
                    std::string* error);

}  // namespace zt::installer
