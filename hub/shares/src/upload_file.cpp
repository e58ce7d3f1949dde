/*
 * Writes uploaded files to disk and computes their SHA-256 along the way. Work runs on an
 * UploadCursor, a detached copy of a share's progress that also takes over its open file:
 * take_upload_cursor and put_upload_cursor touch the share and belong under its lock, while the
 * writing between them needs no lock.
 */
#include "kiv/hub/shares/upload_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <openssl/evp.h>

#include "kiv/common/hex.hpp"

namespace kiv::hub {

namespace {

EVP_MD_CTX* context(void* hash) { return static_cast<EVP_MD_CTX*>(hash); }

std::string errno_text(int error) { return std::system_category().message(error); }

}  // namespace

// The descriptor closes with the last shared reference, so where that is dropped decides where the
// close happens.
UploadFile::~UploadFile() {
    if (fd_ >= 0) ::close(fd_);
    EVP_MD_CTX_free(context(hash_));
}

Result<std::shared_ptr<UploadFile>> UploadFile::create(const std::filesystem::path& path) {
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    if (!hash || EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(hash);
        return fail("could not start a SHA-256");
    }
    // O_TRUNC makes the file start empty, in step with the fresh hash, and O_NOFOLLOW refuses a
    // symbolic link in its place. The folder must already exist.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        // Saved first, because freeing the hash could change errno.
        const int error = errno;
        EVP_MD_CTX_free(hash);
        return fail(errno_text(error));
    }
    return std::make_shared<UploadFile>(fd, hash);
}

// Loops because a write may accept only part of the data. The hash is updated after all bytes are
// written, so after an error file and hash may differ and the file must be given up.
Status UploadFile::write(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (!data.empty() && EVP_DigestUpdate(context(hash_), data.data(), data.size()) != 1) {
        return fail("could not hash the file");
    }
    return ok();
}

Status UploadFile::flush_to_disk() {
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) return fail(errno_text(errno));
    }
    return ok();
}

// Finishes the hash, so call it once, after the last write. If that fails, the result is empty.
std::string UploadFile::digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context(hash_), out, &size) != 1) size = 0;
    return to_hex(std::span<const std::uint8_t>(out, size));
}

// Allows neither slashes nor dots, so an accepted id names a single folder directly under
// shares_dir.
bool is_share_id(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::filesystem::path share_folder(const std::filesystem::path& shares_dir, const std::string& share_id) {
    return shares_dir / share_id;
}

UploadCursor take_upload_cursor(PendingShare& share, const std::filesystem::path& shares_dir) {
    UploadCursor cursor;
    cursor.folder = share_folder(shares_dir, share.id);
    for (const auto& file : share.files) cursor.sizes.push_back(file.size);
    // Without an upload in progress the index lies past the last file, which finish_complete_files
    // takes as finished.
    cursor.current = share.uploading.value_or(share.files.size());
    cursor.received = share.received;
    cursor.file = std::move(share.open_file);
    share.open_file.reset();
    return cursor;
}

void put_upload_cursor(PendingShare& share, UploadCursor cursor, std::uint64_t now_ms) {
    for (auto& [index, sha256] : cursor.completed) {
        if (index < share.files.size()) share.files[index].sha256 = std::move(sha256);
    }
    share.received = cursor.received;
    if (cursor.finished) {
        share.uploading.reset();
        share.open_file.reset();
        share.uploaded = true;
        share.uploaded_at = now_ms;
    } else {
        share.uploading = cursor.current;
        share.open_file = std::move(cursor.file);
    }
}

// The file is created by its first piece and stays in the cursor for the next ones. A failed write
// leaves received unchanged.
Status write_upload_piece(UploadCursor& cursor, std::span<const std::uint8_t> data) {
    if (!cursor.file) {
        auto created = UploadFile::create(cursor.folder / std::to_string(cursor.current));
        if (!created) return tl::unexpected(created.error());
        cursor.file = std::move(*created);
    }
    if (auto written = cursor.file->write(data); !written) return written;
    cursor.received += data.size();
    return finish_complete_files(cursor);
}

// Loops because empty files get no piece of their own. With sizes 5, 0 and 3 and 5 bytes received,
// file 0 is completed, file 1 is created empty and completed at once, and the loop stops at file
// 2.
Status finish_complete_files(UploadCursor& cursor) {
    while (!cursor.finished) {
        if (cursor.current >= cursor.sizes.size()) {
            cursor.finished = true;
            break;
        }
        if (cursor.received < cursor.sizes[cursor.current]) break;
        auto file = std::move(cursor.file);
        cursor.file.reset();
        if (!file) {
            auto created = UploadFile::create(cursor.folder / std::to_string(cursor.current));
            if (!created) return tl::unexpected(created.error());
            file = std::move(*created);
        }
        // Flushed before it is listed, so a file in completed has reached the disk.
        if (auto flushed = file->flush_to_disk(); !flushed) return flushed;
        cursor.completed.emplace_back(cursor.current, file->digest());
        ++cursor.current;
        cursor.received = 0;
    }
    return ok();
}

Status finish_complete_files(PendingShare& share, const std::filesystem::path& shares_dir, std::uint64_t now_ms) {
    if (!share.uploading) return ok();
    auto cursor = take_upload_cursor(share, shares_dir);
    auto status = finish_complete_files(cursor);
    // The cursor goes back even after an error, which keeps the hashes of files completed before
    // it.
    put_upload_cursor(share, std::move(cursor), now_ms);
    return status;
}

}  // namespace kiv::hub
