#pragma once

// What a file the page hands to the desktop is saved as, and whether it is
// saved at all. No desktop libraries: the fuzz build links it alone.

#include <string>
#include <string_view>

namespace kiv::console {

// The file name a download is saved under: the suggested name's last path
// element, without control characters (bytes that are not UTF-8 become
// U+FFFD) and without leading dots; "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// Whether a download of this name is saved: only the kinds of file the page
// makes (".csv"); anything else is refused with a warning.
bool is_saved_download(std::string_view name);

}  // namespace kiv::console
