/*
 * Validates the JSON arguments for starting a presentation and holds the promise through which a
 * presentation is told to stop. The arguments are checked in a fixed order, and the first bad one
 * decides the error text. Presenter keeps at most one promise under its lock: arm() stores it and
 * stop() takes it out.
 */
#include <kiv/console/present.hpp>

#include <kiv/console/commands.hpp>

namespace kiv::console {

tl::expected<PresentArgs, std::string> read_present_args(const nlohmann::json& args) {
    constexpr std::string_view command = "present_start";
    if (!args.is_object()) return tl::unexpected(args_not_object_text(command));
    PresentArgs out;
    const auto token = args.find("token");
    if (token == args.end()) return tl::unexpected(missing_argument_text(command, "token"));
    if (!token->is_string()) return tl::unexpected(wrong_argument_text(command, "token", "a string"));
    out.token = token->get<std::string>();

    const auto targets = args.find("targets");
    if (targets == args.end()) return tl::unexpected(missing_argument_text(command, "targets"));
    if (!targets->is_array()) return tl::unexpected(wrong_argument_text(command, "targets", "an array of strings"));
    // An empty array passes; one element that is not a string rejects the whole call.
    for (const auto& target : *targets) {
        if (!target.is_string()) return tl::unexpected(wrong_argument_text(command, "targets", "an array of strings"));
        out.targets.push_back(target.get<std::string>());
    }

    const auto mode = args.find("mode");
    if (mode == args.end()) return tl::unexpected(missing_argument_text(command, "mode"));
    const std::string_view expected = "\"full_screen\" or \"window\"";
    if (!mode->is_string()) return tl::unexpected(wrong_argument_text(command, "mode", expected));
    // get_ref reads the string in place and throws on any other type, so the is_string() check has
    // to come first.
    const auto& mode_text = mode->get_ref<const std::string&>();
    if (mode_text == "full_screen") {
        out.mode = PresentMode::full_screen;
    } else if (mode_text == "window") {
        out.mode = PresentMode::window;
    } else {
        return tl::unexpected(wrong_argument_text(command, "mode", expected));
    }
    return out;
}

void Presenter::stop() {
    std::optional<std::promise<void>> signal;
    {
        std::lock_guard lock(presentation_lock_);
        // The swap leaves the member empty, so a second stop() does nothing; setting the same
        // promise twice would throw. The promise is fulfilled after the lock is released, so a
        // woken waiter does not contend for it.
        signal.swap(stop_signal_);
    }
    // A receiver that is gone does not matter; set_value never blocks.
    if (signal) signal->set_value();
}

// Arming again destroys a promise that is still stored, and its future then reports broken_promise
// instead of a normal stop.
void Presenter::arm(std::promise<void> stop_signal) {
    std::lock_guard lock(presentation_lock_);
    stop_signal_ = std::move(stop_signal);
}

std::string present_start(PresentArgs args) {
    // This build does not present its screen; the token is dropped unread.
    (void)args;
    return std::string(present_unavailable);
}

void present_stop(Presenter& presenter) { presenter.stop(); }

}  // namespace kiv::console
