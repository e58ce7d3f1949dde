// A console's share_files offer, as its stateless checks take it: a share
// id, up to 24 files with names of any bytes and sizes near 0 or near 2^64,
// and a target list of any ids, short or up to 600 long. Nothing crashes;
// the total saturates instead of wrapping; an accepted offer holds only what
// each rule allows, and a refusal is one of the offer's texts.
//
// Input layout, read until the bytes run out: a byte of file count, a byte
// of target count (its high bit: repeat the first target up to 600 times),
// 32 id bytes, then per file a size (a flag byte and 8 bytes; the flag's low
// bit counts the size down from 2^64 - 1), a name length and the name; then
// per target a length and the id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/shares/share_offer_check.hpp"
#include "kiv/hub/shares/upload_file.hpp"

namespace {

using namespace kiv;

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string bytes(std::size_t n) {
        std::string out;
        while (n-- > 0 && at < size) out.push_back(static_cast<char>(data[at++]));
        return out;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }
};

bool is_offer_text(const std::string& text) {
    for (auto known : {hub::cannot_send_text, hub::no_files_text, hub::too_many_files_text, hub::file_name_text,
                       hub::too_large_text}) {
        if (text == known) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::size_t file_count = in.byte() % 25;
    const std::uint8_t target_byte = in.byte();
    const std::string id = in.bytes(32);

    std::vector<protocol::FileOffer> files;
    unsigned __int128 exact = 0;
    for (std::size_t i = 0; i < file_count; ++i) {
        const std::uint8_t flag = in.byte();
        std::uint64_t bytes = in.u64();
        if (flag & 1) bytes = std::numeric_limits<std::uint64_t>::max() - (bytes & 0xffff);
        exact += bytes;
        files.push_back({in.bytes(in.byte() % 200), bytes});
    }
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < (target_byte & 0x7f) % 8; ++i) targets.push_back(in.bytes(in.byte() % 80));
    if ((target_byte & 0x80) && !targets.empty()) targets.resize(495 + (target_byte & 0x7f) % 10, targets.front());

    // The sum saturates: never less than the true total when that fits,
    // the largest value when it does not.
    const auto total = hub::share_total_bytes(files);
    const auto most = std::numeric_limits<std::uint64_t>::max();
    if (exact > most ? total != most : total != static_cast<std::uint64_t>(exact)) std::abort();

    const auto refused = hub::check_share_offer(id, targets, files);
    if (refused) {
        if (!is_offer_text(*refused)) std::abort();
        return 0;
    }
    if (!hub::is_share_id(id) || files.empty() || files.size() > hub::share_files_max) std::abort();
    if (total > hub::share_bytes_max || targets.size() > hub::share_targets_max) std::abort();
    for (const auto& file : files) {
        if (!hub::is_allowed_file_name(file.name)) std::abort();
        for (char c : file.name) {
            if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) std::abort();
        }
        if (file.name == "." || file.name == "..") std::abort();
    }
    for (const auto& target : targets) {
        if (!hub::is_valid_pc_id(target)) std::abort();
    }
    return 0;
}
