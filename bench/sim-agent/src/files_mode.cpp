// The files mode's rules: which report, if any, follows a download, by the
// PC's behaviour and the download's verdict. The PC's fetching is in
// sim_pc_files.cpp.

#include "kiv/sim_agent/files_mode.hpp"

#include <algorithm>

namespace kiv::sim_agent {

FilesReport checked_report(const FilesBehaviour& behaviour, const FilesVerdict& verdict) {
    if (!verdict.ok) return FilesReport{protocol::FileStatus::failed, verdict.error};
    return FilesReport{behaviour.kind == FilesKind::wait ? protocol::FileStatus::waiting
                                                        : protocol::FileStatus::delivered,
                       std::nullopt};
}

std::optional<FilesReport> report_for(const FilesBehaviour& behaviour, const FilesVerdict& verdict) {
    switch (behaviour.kind) {
        case FilesKind::fail: return FilesReport{protocol::FileStatus::failed, behaviour.fail_text};
        case FilesKind::silent:
        case FilesKind::ignore: return std::nullopt;
        default: return checked_report(behaviour, verdict);
    }
}

bool takes_files(const SimOptions& options) {
    return std::find(options.features.begin(), options.features.end(), "files") != options.features.end();
}

}  // namespace kiv::sim_agent
