#pragma once

// The files of a share on disk while its console uploads them: one file per
// offered file, named by its index, written in order and hashed as the bytes
// arrive. The cursor is what a piece needs, taken out of the share so that
// writing and fsync happen without the shares lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/hub/shares/share_table.hpp"

namespace kiv::hub {

// An open file of a share with the running SHA-256 of what was written to
// it. Closed when the last owner lets go.
struct UploadFile {
    UploadFile(int fd, void* hash) : fd_(fd), hash_(hash) {}
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    ~UploadFile();

    // Creates or truncates the file, write only.
    static Result<std::shared_ptr<UploadFile>> create(const std::filesystem::path& path);
    Status write(std::span<const std::uint8_t> data);
    // fsync, retried while interrupted.
    Status flush_to_disk();
    // 64 lowercase hex digits of what was written.
    std::string digest();

private:
    int fd_;
    void* hash_;  // EVP_MD_CTX
};

struct UploadCursor {
    std::filesystem::path folder;
    std::vector<std::uint64_t> sizes;  // of every offered file
    std::size_t current = 0;
    std::uint64_t received = 0;
    std::shared_ptr<UploadFile> file;
    // Files this cursor completed: index and SHA-256.
    std::vector<std::pair<std::size_t, std::string>> completed;
    bool finished = false;  // the last file is complete
};

// 32 lowercase hex digits, the only share ids that name a folder.
bool is_share_id(std::string_view text);

// The share's folder inside the shares folder.
std::filesystem::path share_folder(const std::filesystem::path& shares_dir, const std::string& share_id);

// Only for a share that is uploading.
UploadCursor take_upload_cursor(PendingShare& share, const std::filesystem::path& shares_dir);
// Stores the progress and the digests; a finished cursor ends the upload at
// `now_ms`.
void put_upload_cursor(PendingShare& share, UploadCursor cursor, std::uint64_t now_ms);

// Writes the data into the current file (created at its first piece) and
// then completes what is complete. The caller has checked the index and the
// size.
Status write_upload_piece(UploadCursor& cursor, std::span<const std::uint8_t> data);

// While the current file has all its bytes: creates it when it got none,
// fsyncs it, keeps its digest and moves on; the last one finishes the cursor.
Status finish_complete_files(UploadCursor& cursor);
// The same over a share in place, used right after an offer so that empty
// files at the head of the list are complete at once.
Status finish_complete_files(PendingShare& share, const std::filesystem::path& shares_dir, std::uint64_t now_ms);

}  // namespace kiv::hub
