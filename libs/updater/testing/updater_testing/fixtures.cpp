/*
 * Builds the inputs of the tests in memory and on disk: key and signature texts, compressed
 * archives and a small program folder. A SigningKey holds one key pair with its id, and its
 * signing methods build on each other, from the plain file text to its Base64 form to one whose
 * comment names a release. program_entries and install_program describe the same program, once as
 * archive entries and once as real files, and program_marker reads back which program a folder
 * holds.
 */
#include "updater_testing/fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace updater_test {

namespace {

namespace fs = std::filesystem;

// The encoded length counts the closing NUL that sodium_bin2base64 writes, so the last character
// is cut off again: 3 bytes give a length of 5 and a string of 4.
std::string base64(const void* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// libarchive calls this for its output, with `user` being the string handed to archive_write_open.
// Returning the full length tells it that nothing is left to write again.
la_ssize_t write_to_string(archive*, void* user, const void* buffer, size_t length) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Shared by the archived and the installed program, so that both carry the same manifest. The
// manifest lists itself too.
const std::string kManifestText =
    "bin/vellicast\nshare/applications/vellicast.desktop\nshare/vellicast/installed-files\n";

}  // namespace

SigningKey::SigningKey() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and a process can make several keys.
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(id.data(), id.size());
}

// The second line encodes 42 bytes, which are the 2-letter tag, the 8-byte id and the 32-byte
// public key, as 56 characters without padding.
std::string SigningKey::public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
    return "untrusted comment: minisign public key\n" + base64(raw.data(), raw.size()) + "\n";
}

// The whole file is encoded, comment line included, so the key itself ends up in Base64 twice.
std::string SigningKey::public_key_base64() const {
    const std::string file = public_key_file();
    return base64(file.data(), file.size()) + "\n";
}

// The id is read at the time of the call. Since it is a public member, a test that changes it gets
// signatures whose id differs from a public-key file made earlier.
std::string SigningKey::sign_file(const std::string& data, bool prehashed,
                                  const std::string& trusted_comment) const {
    unsigned char signature[64];
    if (prehashed) {
        unsigned char hash[64];
        // Without a key, this is a plain 64-byte BLAKE2b hash, and the signature then covers the
        // hash instead of the data.
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        crypto_sign_detached(signature, nullptr, hash, sizeof hash, secret_.data());
    } else {
        crypto_sign_detached(signature, nullptr,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             secret_.data());
    }
    // The tag tells a verifier which form was signed, "ED" for the hash and "Ed" for the data
    // itself, so it must follow the same flag as the branch above.
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(signature), sizeof signature);
    // The second signature covers the first one followed by the trusted comment. Changing the
    // comment, or moving it to another signature, therefore breaks it.
    std::string global_input(reinterpret_cast<const char*>(signature), sizeof signature);
    global_input += trusted_comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret_.data());
    return "untrusted comment: signature from minisign secret key\n" +
           base64(raw.data(), raw.size()) + "\ntrusted comment: " + trusted_comment + "\n" +
           base64(global, sizeof global) + "\n";
}

std::string SigningKey::sign_base64(const std::string& data, bool prehashed,
                                    const std::string& trusted_comment) const {
    const std::string file = sign_file(data, prehashed, trusted_comment);
    return base64(file.data(), file.size());
}

std::string SigningKey::sign_release_base64(const std::string& data, const std::string& version,
                                            const std::string& platform, bool prehashed) const {
    return sign_base64(data, prehashed, "vellicast " + version + " " + platform);
}

// Paths and link targets go in unchecked, so entries that an unpacker must refuse can be made as
// well. The format and filter are set before the archive is opened, and `out` is complete only
// after archive_write_close has flushed the compressor.
std::string make_archive(const std::vector<Entry>& entries, Compression compression) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    switch (compression) {
        case Compression::Zstd:
            archive_write_add_filter_zstd(a);
            break;
        case Compression::Xz:
            archive_write_add_filter_xz(a);
            break;
        case Compression::Gzip:
            archive_write_add_filter_gzip(a);
            break;
    }
    // A last block of 1 byte means that the end of the output is not padded to a full block.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, write_to_string, nullptr);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.kind) {
            case Entry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The header comes before the data and must announce all of it, the zeros
                // included.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size() + e.zeros));
                break;
            case Entry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Entry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.contents.c_str());
                break;
            case Entry::Kind::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.contents.c_str());
                break;
            case Entry::Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == Entry::Kind::File && !e.contents.empty())
            archive_write_data(a, e.contents.data(), e.contents.size());
        if (e.kind == Entry::Kind::File && e.zeros > 0) {
            const std::string block(std::size_t{1} << 20, '\0');
            // One block of 1 MiB is reused, so a huge file costs little memory: 2.5 MiB of zeros
            // go out as 1 MiB, 1 MiB and 512 KiB.
            for (std::uint64_t left = e.zeros; left > 0;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                archive_write_data(a, block.data(), n);
                left -= n;
            }
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Gives six entries, three folders and three files. The folders share/applications and
// share/vellicast have no entry of their own, so an unpacker has to create them for the files.
std::vector<Entry> program_entries(const std::string& version, const std::string& marker) {
    const std::string top = "vellicast-" + version + "/";
    return {
        {Entry::Kind::Folder, top, "", 0755},
        {Entry::Kind::Folder, top + "bin/", "", 0755},
        {Entry::Kind::File, top + "bin/vellicast", "#!/bin/sh\necho " + marker + "\n", 0755},
        {Entry::Kind::Folder, top + "share/", "", 0755},
        {Entry::Kind::File, top + "share/applications/vellicast.desktop", "[Desktop Entry]\n",
         0644},
        {Entry::Kind::File, top + "share/vellicast/installed-files", kManifestText, 0644},
    };
}

void install_program(const fs::path& folder, const std::string& marker) {
    // Whatever the folder held is deleted first, so no file of an earlier program remains.
    fs::remove_all(folder);
    fs::create_directories(folder / "bin");
    fs::create_directories(folder / "share/applications");
    fs::create_directories(folder / "share/vellicast");
    std::ofstream(folder / "bin/vellicast") << "#!/bin/sh\necho " << marker << "\n";
    fs::permissions(folder / "bin/vellicast", fs::perms(0755));
    std::ofstream(folder / "share/applications/vellicast.desktop") << "[Desktop Entry]\n";
    std::ofstream(folder / "share/vellicast/installed-files") << kManifestText;
}

std::string program_marker(const fs::path& folder) {
    const std::string text = read_file(folder / "bin/vellicast");
    const std::size_t at = text.find("echo ");
    if (at == std::string::npos) return "";
    // For "#!/bin/sh\necho new\n", `at` is 10 and the newline is at 18, so 3 characters from 15 on
    // give "new". Without a newline the count is huge and substr stops at the end of the text.
    return text.substr(at + 5, text.find('\n', at) - at - 5);
}

// A file that can't be opened gives an empty string, the same as an empty file; program_marker
// relies on this for a missing program.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TempFolder::TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so `pattern`
    // holds the real name afterwards.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/updater-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

}  // namespace updater_test
