// A console that falls behind the hub's event broadcast, over a real
// WebSocket: each lag notice brings the whole state it shows once (an admin
// also the settings screens), then the events still kept.

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/consoles/console_origins.hpp"
#include "kiv/hub/serve/serve_hub.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "console_client.hpp"
#include "loopback_consoles.hpp"
#include "run_io.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds a hub whose lab name, room, class, presentation and two shares are already set, then
// signs in an admin and a teacher over real sockets and lets both go quiet. Twice it posts more
// lab events in one go than the broadcast holds, so both consoles fall behind by the same known
// amount. Each console must then read its role's state events in a fixed order, the kept lab
// events in sequence, and nothing more. The reads are strictly positional, so an event left over
// from sign-in would shift every later check.
class Console : public testing::ConsoleClient {
public:
    using ConsoleClient::ConsoleClient;
    // Reads until a sentinel round brings nothing else.
    void settle() {
        // Gives up after ten rounds without failing; anything still arriving then shows up as a
        // mismatch in the first types check after the flood.
        for (int round = 0; round < 10 && !quiet(); ++round) {
        }
    }
};

std::vector<std::string> types_of(const std::vector<json>& events) {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    return types;
}

// The state is written before any console connects, so what the consoles read after the flood can
// be compared with fixed values.
TEST(PushLag, EachLagNoticeRestoresTheWholeStateOnceThenTheKeptEvents) {
    auto clock = std::make_shared<ManualClock>();
    auto opened = testing::open_console_test_hub(clock);
    ASSERT_TRUE(opened) << opened.error().full_text();
    auto hub = *opened;
    ASSERT_TRUE(insert_user(*hub->store, "Ada", protocol::Role::admin, hash_pin("admin-pin-41"), clock->now_ms()));
    ASSERT_TRUE(insert_user(*hub->store, "Tea", protocol::Role::teacher, hash_pin("teacher-pin-7"), clock->now_ms()));

    // The state a lagging console must see again.
    ASSERT_FALSE(rename_lab(*hub, "Lag Lab"));
    {
        hub->room.write([&](auto& room) {
            room.rows = 3;
            room.cols = 4;
        });
    }
    {
        classroom_state(*hub).running_class.write([&](auto& running) {
            running = ClassState{{"Maths", "Ada", 5}, "Ada (admin)"};
        });
    }
    {
        Presentation presentation;
        presentation.console_id = 999;
        presentation.by = "Ada";
        // Put in out of order on purpose: the event must list pc-a before pc-b.
        presentation.targets = {"pc-b", "pc-a"};
        presentation.since = 7;
        classroom_state(*hub).presentation.write([&](auto& current) { current = std::move(presentation); });
    }
    const std::vector<std::string> share_ids = {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
    // Views are collected while the share table is held and published only after the write has
    // returned.
    std::vector<SharePublication> publications;
    {
        share_table(*hub).pending_shares.write([&](auto& shares) {
            for (const auto& id : share_ids) {
                PendingShare share;
                share.id = id;
                share.console_id = 999;
                share.by = "Tea";
                share.at = 9;
                share.files = {{"notes.txt", 10, std::nullopt}, {"empty.txt", 0, std::nullopt}};
                // One target still sending keeps the share's done flag false, although the upload
                // is complete and the other PC has its files.
                share.targets = {{"pc-b", protocol::FileStatus::sending, std::nullopt},
                                 {"pc-a", protocol::FileStatus::delivered, std::nullopt}};
                share.uploaded = true;
                // The view has to be taken before the next line moves the share into the table.
                publications.push_back(take_share_view(share));
                shares[id] = std::move(share);
            }
        });
    }
    // Consoles are shown the views sent of each share.
    for (const auto& publication : publications) publish_share(*hub, publication);

    // One thread runs the hub, so a flood posted to it reaches the
    // broadcast before any push task reads again.
    testing::LoopbackConsoles server(hub, 1);
    auto& io = server.io();
    const auto port = server.port();

    struct Case {
        std::string name;
        std::string pin;
        // The event types expected after a lag, in order. The admin's list adds pairing, users,
        // update and usage between lab and the shares; both end with one share event per pending
        // share.
        std::vector<std::string> restored;
    };
    const std::vector<Case> cases = {
        {"Ada",
         "admin-pin-41",
         {"snapshot", "room", "presenting", "class", "lab", "pairing", "users", "update", "usage", "share", "share"}},
        {"Tea", "teacher-pin-7", {"snapshot", "room", "presenting", "class", "lab", "share", "share"}},
    };
    {
        asio::io_context client_io;
        std::vector<std::unique_ptr<Console>> consoles;
        for (const auto& c : cases) {
            consoles.push_back(std::make_unique<Console>(client_io, port));
            consoles.back()->send(testing::login_request(c.name, c.pin));
        }
        // Every sign-in is answered before any console settles, so no
        // accounts broadcast of a later sign-in is still on its way.
        for (auto& console : consoles) {
            // Skips whatever arrives ahead of the sign-in reply; the rest of the sign-in events
            // are left for settle.
            for (auto event = console->recv(); event["type"] != "auth"; event = console->recv()) {
            }
        }
        for (auto& console : consoles) console->settle();

        const std::size_t lost = 6;
        // With a capacity of 100, say, 106 events are sent: 0 to 5 are overwritten and 6 to 105
        // are still there to be read.
        const std::size_t flood = broadcast_capacity + lost;
        // The second round shows that a console which has caught up can lag and be restored again;
        // the round number in each name keeps the two floods apart.
        for (int round = 0; round < 2; ++round) {
            std::promise<void> flooded;
            asio::post(io, [&] {
                for (std::size_t i = 0; i < flood; ++i) {
                    broadcast_event(*hub, {protocol::ConsoleEvent::Lab{
                                              "flood " + std::to_string(round) + "-" + std::to_string(i)}});
                }
                flooded.set_value();
            });
            // The posted handler uses this round's locals by reference, so the round must not go
            // on before the whole flood is broadcast.
            flooded.get_future().wait();

            for (std::size_t k = 0; k < cases.size(); ++k) {
                const auto& c = cases[k];
                SCOPED_TRACE(c.name + " round " + std::to_string(round));
                std::vector<json> restored;
                for (std::size_t i = 0; i < c.restored.size(); ++i) restored.push_back(consoles[k]->recv());
                // Stops here on a mismatch, because the lookups and share indexes below rely on
                // this exact order.
                ASSERT_EQ(types_of(restored), c.restored);

                // Keyed by type, the two share events collapse into the later one, so shares are
                // checked by position instead.
                std::map<std::string, json> by_type;
                for (const auto& e : restored) by_type[e["type"]] = e;
                EXPECT_EQ(by_type["snapshot"]["devices"], json::array());
                EXPECT_EQ(by_type["room"]["room"]["rows"], 3);
                EXPECT_EQ(by_type["room"]["room"]["cols"], 4);
                EXPECT_EQ(by_type["class"]["class"]["name"], "Maths");
                EXPECT_EQ(by_type["presenting"]["presenting"]["by"], "Ada");
                EXPECT_EQ(by_type["presenting"]["presenting"]["targets"], (json{"pc-a", "pc-b"}));
                EXPECT_EQ(by_type["lab"]["name"], "Lag Lab");
                if (by_type.contains("update")) {
                    // No console asked for this update state, so it carries no request id.
                    EXPECT_TRUE(by_type["update"]["request_id"].is_null());
                }
                if (by_type.contains("users")) {
                    EXPECT_EQ(by_type["users"]["users"].size(), 2u);
                }

                // Shares in id order, their targets in device-id order, not
                // done while a PC is still being sent the files.
                const auto first_share = c.restored.size() - share_ids.size();
                for (std::size_t s = 0; s < share_ids.size(); ++s) {
                    const auto& share = restored[first_share + s]["share"];
                    EXPECT_EQ(share["id"], share_ids[s]);
                    EXPECT_EQ(share["by"], "Tea");
                    EXPECT_EQ(share["files"],
                              (json{{{"name", "notes.txt"}, {"size", 10}}, {{"name", "empty.txt"}, {"size", 0}}}));
                    EXPECT_EQ(share["targets"][0]["device_id"], "pc-a");
                    EXPECT_EQ(share["targets"][1]["device_id"], "pc-b");
                    EXPECT_EQ(share["uploaded"], true);
                    EXPECT_EQ(share["done"], false);
                }

                // The lost events are not sent again; the kept ones follow.
                for (std::size_t i = lost; i < flood; ++i) {
                    // Starts at the first kept event, number 6, so a lost event sent again or a
                    // gap fails at once.
                    const auto event = consoles[k]->recv();
                    ASSERT_EQ(event, (json{{"type", "lab"},
                                           {"name", "flood " + std::to_string(round) + "-" + std::to_string(i)}}));
                }
                EXPECT_TRUE(consoles[k]->quiet()) << "more than one state set for one lag notice";
            }
        }
    }

    // The consoles went out of scope above, so their connections are gone before the hub is told
    // to stop.
    auto& served = server.shut_down();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace kiv::hub
