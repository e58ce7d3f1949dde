#pragma once

// The six commands the page may call. Names are compared byte for byte; any
// other name is left to the shell, which answers that no such command exists.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <kiv/console/environment.hpp>
#include <kiv/console/lab_link.hpp>
#include <kiv/console/present.hpp>

namespace kiv::console {

// A command's answer: a success value or a failure value, both JSON.
struct CommandAnswer {
    bool ok = false;
    nlohmann::ordered_json value;  // members keep the order they were written in
};

// Called exactly once per handled request, from any thread.
using AnswerFn = std::function<void(CommandAnswer)>;

struct CommandRequest {
    std::string name;
    nlohmann::json args;  // the arguments by name; anything else is refused
    AnswerFn answer;
};

// What the commands need of the shell around them.
class CommandHost {
public:
    virtual ~CommandHost() = default;
    // Runs the task on the shared runtime's worker threads.
    virtual void spawn(std::function<void()> task) = 0;
    // Starts this program afresh and ends this process; in the product it
    // never returns.
    virtual void restart() = 0;
};

struct CommandContext {
    std::shared_ptr<SharedLabLink> lab_link;
    std::shared_ptr<Presenter> presenter;
    std::optional<std::filesystem::path> data_folder;
    EnvLookup env;
    CommandHost* host = nullptr;
};

inline constexpr std::string_view no_such_command = "no such command";

// Whether the request named one of the six commands. Synchronous commands
// answer before this returns; asynchronous ones read their arguments and
// answer inside their task.
bool invoke_handler(const CommandContext& context, CommandRequest request);

// The shell's argument failure texts.
std::string missing_argument_text(std::string_view command, std::string_view argument);
std::string wrong_argument_text(std::string_view command, std::string_view argument, std::string_view expected);
std::string args_not_object_text(std::string_view command);

}  // namespace kiv::console
