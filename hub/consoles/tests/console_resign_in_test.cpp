// Signing in again on a console that is signed in: the console is forgotten
// (its watching, Take Control, presentation and uploads given back) while the
// earlier user is still in its slot, and only then does the new user take the
// slot. A refused sign-in, or a first one, forgets nothing.
//
// This program links its own forget_console in place of the serving
// library's (forget_console.cpp defines nothing else, so the linker takes this
// one): it notes who sat in the console's slot at the call, then runs the
// same three steps.

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/consoles/console_origins.hpp"
#include "kiv/hub/consoles/forget_console.hpp"
#include "kiv/hub/classroom/presenting_requests.hpp"
#include "kiv/hub/serve/serve_hub.hpp"
#include "kiv/hub/shares/shares_requests.hpp"
#include "kiv/hub/classroom/watching_requests.hpp"
#include "console_client.hpp"
#include "loopback_consoles.hpp"
#include "run_io.hpp"

namespace kiv::hub {

namespace {

struct ForgetCall {
    std::uint64_t console_id = 0;
    std::optional<std::string> user_in_slot;
};

std::mutex forget_calls_mutex;
std::vector<ForgetCall> forget_calls;

std::vector<ForgetCall> take_forget_calls() {
    std::lock_guard lock(forget_calls_mutex);
    return std::exchange(forget_calls, {});
}

}  // namespace

void forget_console(Hub& hub, std::uint64_t console_id) {
    ForgetCall call{console_id, std::nullopt};
    {
        hub.consoles.write([&](auto& consoles) {
            auto it = consoles.find(console_id);
            if (it != consoles.end()) {
                std::shared_lock user(it->second->user_lock);
                if (it->second->user) call.user_in_slot = it->second->user->name;
            }
        });
    }
    {
        std::lock_guard lock(forget_calls_mutex);
        forget_calls.push_back(call);
    }
    release_console_views(hub, console_id);
    end_console_presentation(hub, console_id);
    abandon_console_uploads(hub, console_id);
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

class Console : public testing::ConsoleClient {
public:
    using ConsoleClient::ConsoleClient;
    json auth() {
        for (;;) {
            auto event = recv();
            if (event["type"] == "auth") return event;
        }
    }
};

std::optional<std::string> user_in_slot(Hub& hub, std::uint64_t console_id) {
    return hub.consoles.write([&](auto& consoles) -> std::optional<std::string> {
        auto it = consoles.find(console_id);
        if (it == consoles.end()) return std::nullopt;
        std::shared_lock user(it->second->user_lock);
        if (!it->second->user) return std::nullopt;
        return it->second->user->name;
    });
}

std::uint64_t newest_console(Hub& hub) {
    return hub.consoles.write([&](auto& consoles) -> std::uint64_t {
        return consoles.empty() ? 0 : consoles.rbegin()->first;
    });
}

TEST(ConsoleResignIn, TheEarlierUserIsForgottenBeforeTheNewOneTakesTheSlot) {
    struct Case {
        std::string name;
        bool with_accounts;
        // A token stands for a resume with a fresh session of that account.
        json first;
        json second;
        std::optional<std::string> forgotten;  // who sat in the slot at the call; none: no call
        std::string after;
        bool presents = false;  // the first user presents before the second sign-in
    };
    const json no_request;
    const std::vector<Case> cases = {
        {"login over a presenting admin", true, testing::login_request("Ada", "admin-pin-41"), testing::login_request("Tea", "teacher-pin-7"), "Ada",
         "Tea", true},
        {"resume over a signed-in teacher", true, testing::login_request("Tea", "teacher-pin-7"),
         {{"type", "resume"}, {"request_id", "r"}, {"token", "session of Ada"}}, "Tea", "Ada"},
        {"setup over a resumed console", false, {{"type", "resume"}, {"request_id", "r"}, {"token", "session of Ghost"}},
         {{"type", "setup"}, {"request_id", "s"}, {"name", "Root"}, {"pin", "setup-pin-93"}, {"lab_name", ""}},
         "Ghost", "Root"},
        {"a refused login changes nothing", true, testing::login_request("Ada", "admin-pin-41"), testing::login_request("Tea", "wrong-pin-1"),
         std::nullopt, "Ada", true},
        {"a first sign-in forgets nothing", true, no_request, testing::login_request("Ada", "admin-pin-41"), std::nullopt, "Ada"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        auto opened = testing::open_console_test_hub(clock);
        ASSERT_TRUE(opened) << opened.error().full_text();
        auto hub = *opened;
        if (c.with_accounts) {
            ASSERT_TRUE(insert_user(*hub->store, "Ada", protocol::Role::admin, hash_pin("admin-pin-41"), 0));
            ASSERT_TRUE(insert_user(*hub->store, "Tea", protocol::Role::teacher, hash_pin("teacher-pin-7"), 0));
        }
        auto with_token = [&](json request) {
            if (request.contains("token")) {
                const std::string account = request["token"].get<std::string>().substr(11);
                request["token"] = *create_session(*hub, account, protocol::Role::admin).token;
            }
            return request;
        };

        testing::LoopbackConsoles server(hub, 1);
        const auto port = server.port();
        {
            asio::io_context client_io;
            Console console(client_io, port);
            if (!c.first.is_null()) {
                console.send(with_token(c.first));
                ASSERT_EQ(console.auth()["result"]["ok"], true);
            }
            if (c.presents) {
                console.send({{"type", "present"}, {"request_id", "p"}, {"targets", json::array()},
                              {"mode", "full_screen"}});
                json done;
                do {
                    done = console.recv();
                } while (done["type"] != "done");
                ASSERT_EQ(done["ok"], true) << done;
                classroom_state(*hub).presentation.write([&](auto& presentation) {
                    ASSERT_TRUE(presentation.has_value());
                });
            }
            console.drain();
            take_forget_calls();

            console.send(with_token(c.second));
            const auto auth = console.auth();
            const auto calls = take_forget_calls();
            const auto id = newest_console(*hub);
            if (c.forgotten) {
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].console_id, id);
                EXPECT_EQ(calls[0].user_in_slot, c.forgotten);
                EXPECT_EQ(auth["result"]["user"]["name"], c.after);
            } else {
                EXPECT_TRUE(calls.empty());
            }
            EXPECT_EQ(user_in_slot(*hub, id), c.after);
            if (c.presents) {
                // Forgetting the console ended the first user's presentation,
                // audited in that user's name; a refused sign-in kept it.
                bool presenting = false;
                {
                    classroom_state(*hub).presentation.write([&](auto& presentation) {
                        presenting = presentation.has_value();
                    });
                }
                const auto stops = read_audit(*hub->store, std::nullopt, std::string("stop_presenting"), 10, 0);
                ASSERT_TRUE(stops);
                EXPECT_EQ(presenting, !c.forgotten);
                if (c.forgotten) {
                    ASSERT_EQ(stops->size(), 1u);
                    EXPECT_EQ(stops->front().actor, *c.forgotten + " (admin)");
                } else {
                    EXPECT_TRUE(stops->empty());
                }
            }
            console.drain();
            EXPECT_TRUE(take_forget_calls().empty());
        }
        // Closing the console forgets it once more, now signed in as the new user.
        auto& served = server.shut_down();
        ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(served.get());
        server.stop_threads();
        const auto at_close = take_forget_calls();
        ASSERT_EQ(at_close.size(), 1u);
        EXPECT_EQ(at_close[0].user_in_slot, c.after);
    }
}

}  // namespace
}  // namespace kiv::hub
