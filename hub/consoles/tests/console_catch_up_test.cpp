// What a console is shown when it signs in and when it fell behind the event
// broadcast, over real WebSockets: the same events with the same content for
// the same state (after lag also the lab's name), an unsettled share among
// them, and after lag no share view of the backlog that would move a share
// back. Each console falls behind for real: it stops reading, the hub's
// writes to it wait, and the broadcast overflows.

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "console_client.hpp"
#include "loopback_consoles.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> types_of(const std::vector<json>& events) {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    return types;
}

// The kinds shown after lag: those of a sign-in with the lab's name after
// the class.
std::vector<std::string> with_lab(std::vector<std::string> kinds) {
    kinds.insert(kinds.begin() + 4, "lab");
    return kinds;
}

std::vector<json> read_n(testing::ConsoleClient& console, std::size_t n) {
    std::vector<json> events;
    for (std::size_t i = 0; i < n; ++i) events.push_back(console.recv());
    return events;
}

// Signs in and reads what the console is shown after its `auth`; what the
// broadcast brings after that is read and checked by the caller.
std::vector<json> sign_in(testing::ConsoleClient& console, const std::string& name, const std::string& pin,
                          std::size_t shown) {
    console.send(testing::login_request(name, pin));
    for (auto event = console.recv(); event["type"] != "auth"; event = console.recv()) {
    }
    return read_n(console, shown);
}

const std::string share_id = "0123456789abcdef0123456789abcdef";

// The status pc-a has in a share view of the share above, none for another.
std::optional<std::string> pc_a_status(const json& event) {
    if (event["type"] != "share" || event["share"]["id"] != share_id) return std::nullopt;
    for (const auto& target : event["share"]["targets"]) {
        if (target["device_id"] == "pc-a") return target["status"].get<std::string>();
    }
    return std::nullopt;
}

TEST(ConsoleCatchUp, SignInAndLagRecoveryShowTheSameStateAndNoShareStepsBack) {
    auto clock = std::make_shared<ManualClock>();
    auto opened = testing::open_console_test_hub(clock);
    ASSERT_TRUE(opened) << opened.error().full_text();
    auto hub = *opened;
    ASSERT_TRUE(insert_user(*hub->store, "Ada", protocol::Role::admin, hash_pin("admin-pin-41"), clock->now_ms()));
    ASSERT_TRUE(insert_user(*hub->store, "Tea", protocol::Role::teacher, hash_pin("teacher-pin-7"), clock->now_ms()));

    ASSERT_FALSE(rename_lab(*hub, "Catch-up Lab"));
    {
        hub->room.write([&](auto& room) {
            room.rows = 2;
            room.cols = 5;
        });
    }
    {
        classroom_state(*hub).running_class.write([&](auto& running) {
            running = ClassState{{"Physics", "Tea", 3}, "Tea (teacher)"};
        });
    }
    {
        Presentation presentation;
        presentation.console_id = 999;
        presentation.by = "Tea";
        presentation.targets = {"pc-a"};
        presentation.since = 11;
        classroom_state(*hub).presentation.write([&](auto& current) { current = std::move(presentation); });
    }
    // A share offered by another console, still being sent to both PCs.
    SharePublication offered;
    {
        share_table(*hub).pending_shares.write([&](auto& shares) {
            PendingShare share;
            share.id = share_id;
            share.console_id = 999;
            share.by = "Tea";
            share.at = 12;
            share.files = {{"task.pdf", 2048, std::nullopt}};
            share.targets = {{"pc-b", protocol::FileStatus::sending, std::nullopt},
                             {"pc-a", protocol::FileStatus::sending, std::nullopt}};
            share.uploaded = true;
            offered = take_share_view(share);
            shares[share_id] = std::move(share);
        });
    }
    publish_share(*hub, offered);

    // One thread serves the hub, so the flood posted to it reaches the
    // broadcast whole before any push task reads again.
    testing::LoopbackConsoles server(hub, 1);
    const auto port = server.port();

    struct Case {
        std::string name;
        std::string pin;
        std::vector<std::string> shown;
    };
    // The teacher signs in first, so the admin's account list does not
    // change after the admin's own sign-in.
    const std::vector<Case> cases = {
        {"Tea", "teacher-pin-7", {"snapshot", "room", "presenting", "class", "share"}},
        {"Ada",
         "admin-pin-41",
         {"snapshot", "room", "presenting", "class", "pairing", "users", "update", "usage", "share"}},
    };

    asio::io_context client_io;
    std::vector<std::unique_ptr<testing::ConsoleClient>> consoles;
    std::vector<std::vector<json>> signed_in;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " signing in");
        consoles.push_back(std::make_unique<testing::ConsoleClient>(client_io, port));
        auto shown = sign_in(*consoles.back(), c.name, c.pin, c.shown.size());
        ASSERT_EQ(types_of(shown), c.shown);
        // The unsettled share is shown as it was sent.
        EXPECT_EQ(pc_a_status(shown.back()), "sending");
        EXPECT_EQ(shown.back()["share"]["done"], false);
        signed_in.push_back(std::move(shown));
    }
    for (auto& console : consoles) {
        for (const auto& event : console->drain()) EXPECT_NE(event["type"], "share") << event;
    }

    // Neither console reads from here on. Large events fill the hub's
    // writes to them, then more than the broadcast keeps follows, with two
    // views of the share near its end.
    const std::size_t filler = 48;
    const std::string large(1 << 20, 'x');
    for (std::size_t i = 0; i < filler; ++i) broadcast_event(*hub, {protocol::ConsoleEvent::Lab{large}});
    std::this_thread::sleep_for(300ms);
    const std::size_t flood = 300;
    std::promise<void> flooded;
    asio::post(server.io(), [&] {
        for (std::size_t i = 0; i < flood; ++i) {
            if (i == 250) record_files_status(*hub, "pc-a", share_id, protocol::FileStatus::waiting, std::nullopt);
            if (i == 270) record_files_status(*hub, "pc-a", share_id, protocol::FileStatus::delivered, std::nullopt);
            broadcast_event(*hub, {protocol::ConsoleEvent::Lab{"flood " + std::to_string(i)}});
        }
        flooded.set_value();
    });
    flooded.get_future().wait();
    // The backlog still kept: the last of the flood, less the two share views.
    const std::size_t first_kept = flood - (broadcast_capacity - 2);

    std::vector<std::vector<json>> recovered_by;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        auto& console = *consoles[k];
        SCOPED_TRACE(c.name + " after lag");
        // What was written before the console fell behind comes first.
        auto event = console.recv();
        for (; event["type"] != "snapshot"; event = console.recv()) {
            ASSERT_EQ(event["type"], "lab");
            ASSERT_EQ(event["name"], large) << "only the large events were written before the lag";
        }
        std::vector<json> recovered{event};
        for (auto& more : read_n(console, c.shown.size())) recovered.push_back(std::move(more));
        ASSERT_EQ(types_of(recovered), with_lab(c.shown));
        EXPECT_EQ(recovered[4]["name"], "Catch-up Lab");

        // The same content as at sign-in, the share as of after its views
        // in the backlog.
        recovered.erase(recovered.begin() + 4);
        for (std::size_t i = 0; i < recovered.size(); ++i) {
            SCOPED_TRACE(c.shown[i]);
            if (c.shown[i] == "share") {
                EXPECT_EQ(pc_a_status(recovered[i]), "delivered");
                auto unchanged = recovered[i];
                unchanged["share"]["targets"] = signed_in[k][i]["share"]["targets"];
                EXPECT_EQ(unchanged, signed_in[k][i]);
            } else {
                EXPECT_EQ(recovered[i], signed_in[k][i]);
            }
        }

        // Then the backlog, in order, without the share views the state
        // already shows.
        const auto after = console.drain();
        ASSERT_EQ(after.size(), flood - first_kept) << "share views of the backlog were written again";
        for (std::size_t i = 0; i < after.size(); ++i) {
            ASSERT_EQ(after[i], (json{{"type", "lab"}, {"name", "flood " + std::to_string(first_kept + i)}}));
        }

        recovered_by.push_back(std::move(recovered));
    }

    // Signing in again, with the state unchanged, shows what lag recovery
    // showed.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name + " signing in again");
        auto again = sign_in(*consoles[k], cases[k].name, cases[k].pin, cases[k].shown.size());
        EXPECT_EQ(again, recovered_by[k]);
        for (const auto& event : consoles[k]->drain()) EXPECT_NE(event["type"], "share") << event;
    }

    consoles.clear();
    auto& served = server.shut_down();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace kiv::hub
