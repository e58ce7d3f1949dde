#pragma once

// The Origin values the console route accepts: the front end's development
// server on port 5173, and the three origins under which the desktop shell's
// web view serves the embedded front end (the shell uses these same texts).

#include <string>
#include <string_view>
#include <vector>

namespace kiv::hub {

inline constexpr std::string_view dev_server_origins[] = {"http://localhost:5173", "http://127.0.0.1:5173"};
inline constexpr std::string_view webview_origins[] = {"kiv://localhost", "http://kiv.localhost",
                                                       "https://kiv.localhost"};

inline std::vector<std::string> default_console_origins() {
    std::vector<std::string> origins;
    for (auto o : dev_server_origins) origins.emplace_back(o);
    for (auto o : webview_origins) origins.emplace_back(o);
    return origins;
}

}  // namespace kiv::hub
