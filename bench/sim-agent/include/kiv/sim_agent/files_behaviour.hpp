#pragma once

// What a simulated PC does with each `files` message from the hub (when its
// hello announced "files"): fetch the share and report as a real agent
// would, or misbehave in one of the ways the hub must survive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/error.hpp"

namespace kiv::sim_agent {

enum class FilesKind {
    deliver,      // fetch, check, report "delivered"
    wait,         // the same, reporting "waiting"
    fail,         // fetch, then report failed with the text (or none)
    silent,       // fetch, report nothing
    ignore,       // neither fetch nor report
    drop_after,   // close the download after `bytes`, report nothing
    leave_after,  // close the download and the "/agent" connection after `bytes`
    hold,         // stop reading for `ms` after the first frame, then as deliver
    parallel,     // `count` downloads of the share at once, then as deliver
};

struct FilesBehaviour {
    FilesKind kind = FilesKind::deliver;
    std::uint64_t bytes = 0;               // drop_after, leave_after
    std::uint32_t ms = 0;                  // hold
    unsigned count = 0;                    // parallel
    std::optional<std::string> fail_text;  // fail: none means a report without error
    bool operator==(const FilesBehaviour&) const = default;
};

// "25%:hold:2000": that share of the PCs, counted from the first, behaves so.
struct FilesShare {
    unsigned percent = 0;
    FilesBehaviour behaviour;
    bool operator==(const FilesShare&) const = default;
};

// One behaviour word: "deliver", "wait", "fail", "fail:<text>", "silent",
// "ignore", "drop-after:<bytes>", "leave-after:<bytes>", "hold:<ms>",
// "parallel:<n>".
kiv::Result<FilesBehaviour> read_files_behaviour(std::string_view text);

// The word back, as the events file shows it.
std::string files_behaviour_text(const FilesBehaviour& behaviour);

}  // namespace kiv::sim_agent
