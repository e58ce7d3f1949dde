#pragma once

// The application's side of presenting: this build never presents its own
// screen, so starting answers "unavailable" and stopping has nothing to stop.

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kiv::console {

enum class PresentMode { full_screen, window };

struct PresentArgs {
    std::string token;
    std::vector<std::string> targets;
    PresentMode mode = PresentMode::window;
};

// The shell's argument text when one is missing or of the wrong type.
tl::expected<PresentArgs, std::string> read_present_args(const nlohmann::json& args);

inline constexpr std::string_view present_unavailable = "unavailable";

class Presenter {
public:
    // Takes the stop signal out and fires it, if there was one.
    void stop();
    // For a presentation the application runs itself; none does in this build.
    void arm(std::promise<void> stop_signal);

private:
    std::mutex presentation_lock_;
    std::optional<std::promise<void>> stop_signal_;
};

std::string present_start(PresentArgs args);
void present_stop(Presenter& presenter);

}  // namespace kiv::console
