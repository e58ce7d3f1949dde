/*
 * Matches a named command to its handler and sends back a success or a failure through the
 * request's answer. lab_link, use_this_computer and present_stop run inside invoke_handler, while
 * the other three are handed to the host's spawn. probe_lab and connect_lab then go on as
 * coroutines on the shared runtime and answer from their completion. Arguments are checked before
 * any work starts. The two commands that end in a restart send an answer only when they are
 * refused.
 */
#include <kiv/console/commands.hpp>

#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <kiv/console/app.hpp>
#include <kiv/console/remote.hpp>

namespace kiv::console {
namespace {

CommandAnswer success(nlohmann::ordered_json value) { return {true, std::move(value)}; }
CommandAnswer failure(nlohmann::ordered_json value) { return {false, std::move(value)}; }

// The string arguments of probe_lab / connect_lab, in order.
tl::expected<std::vector<std::string>, std::string> read_strings(std::string_view command, const nlohmann::json& args,
                                                                 std::initializer_list<std::string_view> names) {
    // The object test comes first because the lookups below need one. The first bad name ends the
    // reading, and members that are not asked for are ignored. For example {"address": 5} sent to
    // probe_lab gives "argument address of command probe_lab must be a string".
    if (!args.is_object()) return tl::unexpected(args_not_object_text(command));
    std::vector<std::string> out;
    for (const auto name : names) {
        const auto found = args.find(std::string(name));
        if (found == args.end()) return tl::unexpected(missing_argument_text(command, name));
        if (!found->is_string()) return tl::unexpected(wrong_argument_text(command, name, "a string"));
        out.push_back(found->get<std::string>());
    }
    return out;
}

void run_lab_link(const CommandContext& context, CommandRequest& request) {
    // The command takes no arguments, yet the page must still send an object: null or an array is
    // refused here, while unknown members pass.
    if (!request.args.is_object()) return request.answer(failure(args_not_object_text(request.name)));
    request.answer(success(lab_link_json(context.lab_link->get())));
}

void run_use_this_computer(const CommandContext& context, CommandRequest& request) {
    if (!request.args.is_object()) return request.answer(failure(args_not_object_text(request.name)));
    // A value here is the refusal, so an empty optional means the switch went through and the
    // restart may follow. Restarting before this test would lose the error.
    if (auto refused = use_this_computer(context.env, context.data_folder)) {
        return request.answer(failure(serialize_command_error(*refused)));
    }
    // No answer: the page goes away with this process.
    context.host->restart();
}

void run_present_stop(const CommandContext& context, CommandRequest& request) {
    if (!request.args.is_object()) return request.answer(failure(args_not_object_text(request.name)));
    present_stop(*context.presenter);
    // There is nothing to report, so the success carries a JSON null.
    request.answer(success(nullptr));
}

// A coroutine that threw is a broken invariant of ours, never input.
[[noreturn]] void command_threw(std::string_view command) {
    kiv::invariant_failed(std::string(command) + " ended by an exception");
}

// The probe runs as a task on the runtime and answers from its completion;
// no runtime thread waits for it.
void spawn_probe_lab(const CommandContext& context, CommandRequest request) {
    // The task may run after this function has returned, so it takes the request and a copy of env
    // with it; capturing the context reference could leave it dangling.
    context.host->spawn([request = std::move(request), env = context.env] {
        auto args = read_strings(request.name, request.args, {"address"});
        if (!args) return request.answer(failure(args.error()));
        // The completion gets its own copy of answer, because the request belongs to the enclosing
        // lambda and may be gone when the probe ends.
        boost::asio::co_spawn(shared_runtime(), probe_lab((*args)[0], env),
                              [answer = request.answer](std::exception_ptr thrown,
                                                        tl::expected<LabProbe, CommandError> probe) {
                                  // Test thrown before probe: after an exception Asio passes a
                                  // default-constructed result, and a default tl::expected holds a
                                  // value, so it would be answered as a successful probe.
                                  if (thrown) command_threw("probe_lab");
                                  if (!probe) return answer(failure(serialize_command_error(probe.error())));
                                  answer(success(lab_probe_json(*probe)));
                              });
    });
}

// After the restart is asked for, the task waits for ever and so holds the
// page's call open: the page keeps saying it is restarting until it goes
// away with this process. An answer dropped unsent would settle the call
// with nothing, which the page reads as a failure.
boost::asio::awaitable<std::optional<CommandError>> connect_lab_then_wait(std::string address,
                                                                          std::string fingerprint,
                                                                          ConnectLabInputs inputs) {
    // This coroutine takes its parameters by value, so they live in its frame after the spawning
    // lambda and its parsed arguments are gone.
    auto refused = co_await connect_lab(std::move(address), std::move(fingerprint), std::move(inputs));
    if (refused) co_return refused;
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    // as_tuple hands a failed wait back as a value instead of throwing, so the loop simply waits
    // again; an exception here would end in command_threw.
    for (;;) co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Success restarts the application and answers nothing.
void spawn_connect_lab(const CommandContext& context, CommandRequest request) {
    // The restart is passed in as a callback that holds its own copy of the host handle, so
    // connect_lab can ask for it without knowing the host.
    ConnectLabInputs inputs{context.env, context.data_folder, [host = context.host] { host->restart(); }};
    // mutable is needed because inputs is moved out of the closure below, which also means that
    // this lambda can do its work only once.
    context.host->spawn([request = std::move(request), inputs = std::move(inputs)]() mutable {
        auto args = read_strings(request.name, request.args, {"address", "fingerprint"});
        if (!args) return request.answer(failure(args.error()));
        boost::asio::co_spawn(shared_runtime(), connect_lab_then_wait((*args)[0], (*args)[1], std::move(inputs)),
                              [answer = request.answer](std::exception_ptr thrown, std::optional<CommandError> refused) {
                                  // After an exception refused is empty, which would otherwise
                                  // pass for a call that is meant to stay open.
                                  if (thrown) command_threw("connect_lab");
                                  if (refused) answer(failure(serialize_command_error(*refused)));
                              });
    });
}

void spawn_present_start(const CommandContext& context, CommandRequest request) {
    context.host->spawn([request = std::move(request)] {
        auto args = read_present_args(request.args);
        if (!args) return request.answer(failure(args.error()));
        request.answer(failure(present_start(std::move(*args))));
    });
}

}  // namespace

std::string missing_argument_text(std::string_view command, std::string_view argument) {
    return "command " + std::string(command) + " is missing its argument " + std::string(argument);
}

std::string wrong_argument_text(std::string_view command, std::string_view argument, std::string_view expected) {
    return "argument " + std::string(argument) + " of command " + std::string(command) + " must be " +
           std::string(expected);
}

std::string args_not_object_text(std::string_view command) {
    return "the arguments of command " + std::string(command) + " must be an object";
}

// Returns false for an unknown name, in which case nothing was run and no answer was sent. True
// says only that a handler took the request; the answer may come later or, for a restart, not at
// all.
bool invoke_handler(const CommandContext& context, CommandRequest request) {
    // This refers into request, so it must not be read once a branch has moved the request away.
    // The comparisons are all done by then.
    const std::string& name = request.name;
    if (name == "lab_link") {
        run_lab_link(context, request);
    } else if (name == "use_this_computer") {
        run_use_this_computer(context, request);
    } else if (name == "present_stop") {
        run_present_stop(context, request);
    } else if (name == "probe_lab") {
        spawn_probe_lab(context, std::move(request));
    } else if (name == "connect_lab") {
        spawn_connect_lab(context, std::move(request));
    } else if (name == "present_start") {
        spawn_present_start(context, std::move(request));
    } else {
        return false;
    }
    return true;
}

}  // namespace kiv::console
