/*
 * Sends named commands with JSON arguments through invoke_handler and checks the answers, the
 * refusals and the restarts that come back. The ConsoleDispatch fixture gives each test its own
 * temporary folder, environment map, presenter, lab link and recording host, joined in one
 * CommandContext. A test changes that shared state first, then goes through call(), which hands
 * the handler a sink from Answers and waits for the result. A command that restarts gives no
 * answer, so call() looks at the host's restart count before it waits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include <kiv/console/commands.hpp>
#include <kiv/console/remote.hpp>

#include "recording_host.hpp"

namespace kiv::console {
namespace {

using nlohmann::json;

// Collects answers from any thread; waits for one with a deadline.
class Answers {
public:
    // The returned function keeps a pointer to this object, so the object must outlive every call
    // made to it.
    AnswerFn sink() {
        return [this](CommandAnswer answer) {
            std::lock_guard lock(lock_);
            answers_.push_back(std::move(answer));
            arrived_.notify_all();
        };
    }
    // Takes the oldest answer off the queue, or gives nothing after ten seconds. The condition is
    // tested before sleeping, so an answer that arrived before the wait is found too.
    std::optional<CommandAnswer> wait() {
        std::unique_lock lock(lock_);
        if (!arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return !answers_.empty(); })) return std::nullopt;
        auto answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    // Counts the answers not yet taken by wait(), not all that ever arrived.
    std::size_t count() {
        std::lock_guard lock(lock_);
        return answers_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<CommandAnswer> answers_;
};

// Holds the state that the commands read and change. gtest builds a new fixture for each test, so
// restart counts and variables start afresh.
class ConsoleDispatch : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kiv-console-commands-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        context_.lab_link = std::make_shared<SharedLabLink>(link::Local{});
        context_.presenter = std::make_shared<Presenter>();
        // Only named here, not created: a test that needs the folder on disk makes it itself.
        context_.data_folder = folder_ / "org.talvekkiv.console";
        // Looks in env_ at the time of each call, so a test can change variables after SetUp. A
        // variable set to an empty string gives an empty string; only a missing one gives nothing.
        context_.env = [this](const char* name) -> std::optional<std::string> {
            const auto found = env_.find(name);
            if (found == env_.end()) return std::nullopt;
            return found->second;
        };
        context_.host = &host_;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(*context_.data_folder, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(folder_, ignored);
    }

    // The answer of one request, or none when the command gave none.
    std::optional<CommandAnswer> call(const std::string& name, json args) {
        Answers answers;
        // The handler's return value tells only whether the name was known. Success or failure of
        // the command itself comes through the sink.
        const bool handled = invoke_handler(context_, CommandRequest{name, std::move(args), answers.sink()});
        EXPECT_TRUE(handled) << name;
        // Compares with the count from earlier calls, so an old restart is not taken for a new
        // one. The restart must be recorded before invoke_handler returns, or this goes on to wait
        // for an answer.
        if (host_.restarts > restarts_seen_) {
            restarts_seen_ = host_.restarts;
            EXPECT_EQ(answers.count(), 0u) << "a restart sends no answer";
            return std::nullopt;
        }
        // Also empty when the wait times out, so a test that expects a restart must check
        // host_.restarts as well.
        return answers.wait();
    }

    std::filesystem::path folder_;
    std::map<std::string, std::string> env_;
    RecordingHost host_;
    CommandContext context_;
    int restarts_seen_ = 0;
};

// Near misses in case, spaces, separators and trailing characters must return false and leave the
// sink uncalled, so names are neither trimmed nor folded.
TEST_F(ConsoleDispatch, OnlyTheSixNamesAreHandled) {
    for (const std::string name : {"Lab_link", "lab_link ", " lab_link", "LAB_LINK", "lab-link", "", "labLink",
                                   "present_stop\n", "use_this_computer."}) {
        Answers answers;
        EXPECT_FALSE(invoke_handler(context_, CommandRequest{name, json::object(), answers.sink()})) << name;
        EXPECT_EQ(answers.count(), 0u);
    }
}

TEST_F(ConsoleDispatch, AnswersEachCommandExactlyOnce) {
    const std::string long_address(254, 'a');
    // The rows fix details that are easy to break. "localhost" comes back as "localhost:7400", so
    // the default port is added before the refusal. " lab pc " loses its outer spaces but fails
    // for the inner one, and the 254-character address comes back uncut. "Window" is refused
    // because modes are case-sensitive. A second present_stop still succeeds with null.
    const struct {
        std::string name;
        json args;
        bool ok;
        nlohmann::ordered_json value;
    } cases[] = {
        {"lab_link", json::object(), true, nlohmann::ordered_json{{"state", "local"}}},
        {"lab_link", json::array(), false, args_not_object_text("lab_link")},
        {"present_stop", json::object(), true, nullptr},
        {"present_stop", json::object(), true, nullptr},
        {"present_stop", "x", false, args_not_object_text("present_stop")},
        {"present_start", json{{"token", "t"}, {"targets", json::array()}, {"mode", "window"}}, false, "unavailable"},
        {"present_start", json{{"token", ""}, {"targets", {"pc-1", "pc-2"}}, {"mode", "full_screen"}}, false,
         "unavailable"},
        {"present_start", json{{"token", "t"}, {"targets", json::array()}, {"mode", "Window"}}, false,
         wrong_argument_text("present_start", "mode", "\"full_screen\" or \"window\"")},
        {"present_start", json{{"token", "t"}, {"targets", json::array()}, {"mode", 1}}, false,
         wrong_argument_text("present_start", "mode", "\"full_screen\" or \"window\"")},
        {"present_start", json{{"token", "t"}, {"targets", {1}}, {"mode", "window"}}, false,
         wrong_argument_text("present_start", "targets", "an array of strings")},
        {"present_start", json{{"token", 5}, {"targets", json::array()}, {"mode", "window"}}, false,
         wrong_argument_text("present_start", "token", "a string")},
        {"present_start", json{{"targets", json::array()}, {"mode", "window"}}, false,
         missing_argument_text("present_start", "token")},
        {"present_start", nullptr, false, args_not_object_text("present_start")},
        {"probe_lab", json::object(), false, missing_argument_text("probe_lab", "address")},
        {"probe_lab", json{{"address", 7400}}, false, wrong_argument_text("probe_lab", "address", "a string")},
        {"probe_lab", json{{"address", "localhost"}}, false,
         nlohmann::ordered_json{{"code", "this_computer"}, {"detail", "localhost:7400"}}},
        {"probe_lab", json{{"address", " lab pc "}}, false, nlohmann::ordered_json{{"code", "bad_address"}, {"detail", "lab pc"}}},
        {"probe_lab", json{{"address", long_address}}, false, nlohmann::ordered_json{{"code", "bad_address"}, {"detail", long_address}}},
        {"connect_lab", json{{"address", "lab-pc"}}, false, missing_argument_text("connect_lab", "fingerprint")},
        {"connect_lab", json{{"address", "[::1]"}, {"fingerprint", "ab"}}, false,
         nlohmann::ordered_json{{"code", "this_computer"}, {"detail", "[::1]:7400"}}},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.name, c.args);
        ASSERT_TRUE(answer.has_value()) << c.name << " " << c.args;
        EXPECT_EQ(answer->ok, c.ok) << c.name << " " << c.args;
        EXPECT_EQ(answer->value, c.value) << c.name << " " << c.args;
    }
    EXPECT_EQ(host_.restarts, 0);
}

TEST_F(ConsoleDispatch, LabLinkCopiesTheCurrentState) {
    context_.lab_link->set(link::Connecting{"10.0.0.5:7400"});
    const auto answer = call("lab_link", json::object());
    ASSERT_TRUE(answer);
    // Compares the dumped text and not the parsed value, so the order of the keys counts too.
    EXPECT_EQ(answer->value.dump(), R"({"state":"connecting","hub":"10.0.0.5:7400"})");
}

TEST_F(ConsoleDispatch, PresentStopFiresAStopSignalOnce) {
    std::promise<void> signal;
    auto stopped = signal.get_future();
    // The presenter takes over the promise; the test keeps only the future to see it fire.
    context_.presenter->arm(std::move(signal));
    ASSERT_TRUE(call("present_stop", json::object()));
    // A wait of zero only polls: the signal must already have fired when the answer arrives.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Setting a promise twice throws, so the presenter must let go of the signal after the first
    // stop.
    ASSERT_TRUE(call("present_stop", json::object()));  // nothing left to fire
}

TEST_F(ConsoleDispatch, UseThisComputerDeletesTheLinkAndRestarts) {
    const auto remote_lab = *remote_lab_path(context_.data_folder);
    // Creates the folder first because SetUp does not. It is used again below to put the file
    // back.
    const auto write_link = [&] {
        std::filesystem::create_directories(remote_lab.parent_path());
        std::ofstream(remote_lab) << R"({"hub":"10.0.0.5:7400"})";
    };
    const nlohmann::ordered_json by_environment{{"code", "set_by_environment"}, {"detail", "KIV_REMOTE_HUB"}};

    // The variable decides, even when empty: the file stays.
    write_link();
    for (const std::string value : {"", "10.0.0.5"}) {
        env_["KIV_REMOTE_HUB"] = value;
        const auto answer = call("use_this_computer", json::object());
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, by_environment);
        EXPECT_TRUE(std::filesystem::exists(remote_lab));
    }
    // Erased and not set to "", since an empty value still counts as set.
    env_.erase("KIV_REMOTE_HUB");

    // A folder that cannot be changed: cannot_save, no restart, file kept.
    if (geteuid() != 0) {
        // Deleting a file needs write permission on its folder, not on the file, so mode 0555
        // makes the removal fail. The mode is put back below so that the later calls can delete.
        ASSERT_EQ(chmod(context_.data_folder->c_str(), 0555), 0);
        const auto answer = call("use_this_computer", json::object());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value, (nlohmann::ordered_json{{"code", "cannot_save"}, {"detail", "Permission denied"}}));
        EXPECT_TRUE(std::filesystem::exists(remote_lab));
        ASSERT_EQ(chmod(context_.data_folder->c_str(), 0755), 0);
    } else {
        // root may delete anyway; a folder in the file's place cannot be
        // removed as a file.
        std::filesystem::remove(remote_lab);
        // The inner folder matters: std::filesystem::remove deletes an empty directory, but fails
        // on one with something in it.
        std::filesystem::create_directories(remote_lab / "inside");
        const auto answer = call("use_this_computer", json::object());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value["code"], "cannot_save");
        EXPECT_EQ(answer->value["detail"], std::make_error_code(std::errc::directory_not_empty).message());
        EXPECT_EQ(host_.restarts, 0);
        // Puts a real link file back, so both branches reach the successful deletion below from
        // the same state.
        std::filesystem::remove_all(remote_lab);
        write_link();
    }

    // No answer and a restart count of 1 together show a restart; no answer alone could be a
    // timeout.
    EXPECT_FALSE(call("use_this_computer", json::object()));
    EXPECT_EQ(host_.restarts, 1);
    EXPECT_FALSE(std::filesystem::exists(remote_lab));

    // Already gone, or no data folder at all: still a restart.
    EXPECT_FALSE(call("use_this_computer", json::object()));
    context_.data_folder.reset();
    EXPECT_FALSE(call("use_this_computer", json::object()));
    // One restart with the file present, one with it gone and one without a data folder make
    // three.
    EXPECT_EQ(host_.restarts, 3);
}

}  // namespace
}  // namespace kiv::console
