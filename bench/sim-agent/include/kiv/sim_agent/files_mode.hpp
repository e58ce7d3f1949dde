#pragma once

// The files mode of a simulated PC: which report, if any, follows a
// download, by the PC's files behaviour and the download's verdict.

#include <optional>
#include <string>

#include "kiv/protocol/enums.hpp"
#include "kiv/sim_agent/files_behaviour.hpp"
#include "kiv/sim_agent/options.hpp"
#include "kiv/sim_agent/share_download.hpp"

namespace kiv::sim_agent {

struct FilesReport {
    protocol::FileStatus status = protocol::FileStatus::delivered;
    std::optional<std::string> error;
    bool operator==(const FilesReport&) const = default;
};

// What the checks give for the behaviour: "waiting" for wait, "delivered"
// for the others, or failed with the verdict's text.
FilesReport checked_report(const FilesBehaviour& behaviour, const FilesVerdict& verdict);

// What the PC sends after a download it did not cut itself: fail reports
// its own text (or none) whatever arrived; silent and ignore send nothing;
// the rest the checked report.
std::optional<FilesReport> report_for(const FilesBehaviour& behaviour, const FilesVerdict& verdict);

// A PC takes part in sharing when its hello announces "files".
bool takes_files(const SimOptions& options);

}  // namespace kiv::sim_agent
