/*
 * Runs operations that touch several parts of a hub at once and checks what reaches the store, the
 * connected PCs and the consoles. Each test opens a hub without a data folder, on a clock that is
 * set by hand. PCs are records whose links are bare queues and watch channels with no socket
 * behind them, so a test reads at the other end what the hub sent. Console events are read through
 * a subscription made before the operation under test. Failed saves are forced by dropping the
 * database table that the operation needs.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kiv/common/log.hpp"
#include "kiv/hub/classroom/presenting.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/hub.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using testing::CapturedStdout;

// Gives null when opening fails, so callers assert on the result before using it.
std::shared_ptr<Hub> memory_hub(std::shared_ptr<Clock> clock = std::make_shared<ManualClock>()) {
    HubConfig config;
    config.clock = std::move(clock);
    auto hub = open_hub(std::move(config));
    EXPECT_TRUE(hub) << (hub ? "" : hub.error().full_text());
    return hub ? *hub : nullptr;
}

// A link with nobody at the far end: the queue keeps what is sent until the test takes it, and
// both watch channels start out with no value. The tests declare io before the hub, so the context
// outlives the queues that were given its executor.
AgentLink fake_link(boost::asio::io_context& io, std::uint64_t connection) {
    AgentLink link;
    link.connection = connection;
    link.outgoing = std::make_shared<BoundedQueue<protocol::HubMessage>>(io.get_executor(), agent_queue_capacity);
    link.watch = std::make_shared<WatchSender<std::optional<WatchWanted>>>(std::nullopt);
    link.presentation = std::make_shared<WatchSender<std::optional<PresentationForPc>>>(std::nullopt);
    return link;
}

// The record has no link, which stands for a PC that is known but not connected.
DeviceRecord pc(const std::string& id, const std::string& hostname, std::optional<std::string> name = std::nullopt) {
    DeviceRecord r;
    r.view.id = id;
    r.view.hostname = hostname;
    r.view.name = std::move(name);
    return r;
}

// Takes what is already waiting and stops at the first empty read, without blocking. Items that
// are not console events are dropped.
std::vector<protocol::ConsoleEvent> drain(BroadcastReceiver<protocol::ConsoleEvent>& rx) {
    std::vector<protocol::ConsoleEvent> out;
    while (auto item = rx.try_recv()) {
        if (auto* e = std::get_if<protocol::ConsoleEvent>(&*item)) out.push_back(*e);
    }
    return out;
}

// Uses one PC with room in its queue, one whose queue is full and one that is not connected. The
// rename must succeed and reach the first, whatever the state of the other two.
TEST(HubOps, RenameLabTellsPcsAndConsoles) {
    boost::asio::io_context io;
    auto hub = memory_hub();
    ASSERT_TRUE(hub);
    auto ok_pc = pc("pc-1", "alpha");
    ok_pc.link = fake_link(io, 1);
    auto busy_pc = pc("pc-2", "beta");
    busy_pc.link = fake_link(io, 2);
    // Fills the queue to its capacity, so the welcome that follows finds no room.
    for (std::size_t i = 0; i < agent_queue_capacity; ++i) {
        ASSERT_EQ(busy_pc.link->try_send(protocol::HubMessage{protocol::HubMessage::Renew{}}), TrySend::sent);
    }
    // The records are moved into the hub below, so the test keeps its own pointers to the queues.
    auto busy_queue = busy_pc.link->outgoing;
    auto ok_queue = ok_pc.link->outgoing;
    hub->devices.put(std::move(ok_pc));
    hub->devices.put(std::move(busy_pc));
    hub->devices.put(pc("pc-3", "gamma"));  // not connected
    // Subscribed after the PCs are added, so the count of events further down covers the rename
    // alone.
    auto console = hub->events->subscribe();

    EXPECT_EQ(rename_lab(*hub, "Room 4"), std::nullopt);
    EXPECT_EQ(current_lab_name(*hub), "Room 4");
    EXPECT_EQ(get_setting(*hub->store, "lab_name"), std::optional<std::string>("Room 4"));
    auto welcome = ok_queue->try_receive();
    ASSERT_TRUE(welcome);
    auto* w = std::get_if<protocol::HubMessage::Welcome>(&welcome->value);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->protocol, 1);
    EXPECT_EQ(w->lab_name, "Room 4");
    // An exact comparison works because a ManualClock does not run on by itself between the send
    // and this line.
    EXPECT_EQ(w->hub_time, hub->now_ms());
    // The full queue kept its 32 messages and got no welcome.
    std::size_t queued = 0;
    while (auto m = busy_queue->try_receive()) {
        EXPECT_FALSE(std::holds_alternative<protocol::HubMessage::Welcome>(m->value));
        ++queued;
    }
    EXPECT_EQ(queued, agent_queue_capacity);
    auto events = drain(*console);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<protocol::ConsoleEvent::Lab>(events[0].value).name, "Room 4");

    // A failed save changes nothing.
    {
        // The block releases the store's lock before rename_lab needs the store for its own write.
        auto lock = hub->store->lock();
        ASSERT_TRUE(lock->exec("DROP TABLE settings"));
    }
    EXPECT_EQ(rename_lab(*hub, "Room 5"), std::optional<std::string>("Could not save the lab name."));
    EXPECT_EQ(current_lab_name(*hub), "Room 4");
    // The one welcome was taken out earlier, so an empty queue means that the failed rename sent
    // nothing.
    EXPECT_FALSE(ok_queue->try_receive());
    EXPECT_TRUE(drain(*console).empty());
}

TEST(HubOps, SessionsAndLockoutsReachStoreAndConsoles) {
    // The level must let warnings through, because the end of this test looks for two of them in
    // the output.
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    // The fixed time comes back below as both the last login and the time of the audit entry.
    auto clock = std::make_shared<ManualClock>(5000);
    auto hub = memory_hub(clock);
    ASSERT_TRUE(hub);
    ASSERT_TRUE(insert_user(*hub->store, "Ada", protocol::Role::admin, hash_pin("482915"), 1));
    auto console = hub->events->subscribe();
    auto result = create_session(*hub, "Ada", protocol::Role::admin);
    EXPECT_TRUE(result.ok);
    ASSERT_TRUE(result.token);
    EXPECT_TRUE(hub->auth->find_session(*result.token));
    EXPECT_EQ(result.user, (protocol::UserView{"Ada", protocol::Role::admin}));
    auto events = drain(*console);
    // Creating the session also saved the login time, and the single event carries the account
    // list with that time already in it.
    ASSERT_EQ(events.size(), 1u);
    const auto& users = std::get<protocol::ConsoleEvent::Users>(events[0].value).users;
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].last_login, std::optional<std::uint64_t>(5000));

    // ::1 is the loopback address, which the entry's detail words as "on the lab computer".
    audit_lockout(*hub, "Ada", boost::asio::ip::make_address("::1"), 5);
    auto entries = read_audit(*hub->store, std::nullopt, std::nullopt, 10, 0);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].actor, "Login");
    EXPECT_EQ((*entries)[0].action, "lockout");
    EXPECT_EQ((*entries)[0].targets, "Ada");
    EXPECT_EQ((*entries)[0].detail, std::optional<std::string>("5 wrong PINs on the lab computer; locked for 5 minutes"));
    EXPECT_EQ((*entries)[0].at, 5000u);

    // A failed last-login write is a warning and sends no account list.
    {
        auto lock = hub->store->lock();
        // Without the table, both the write of the last login and the later read of the accounts
        // must fail.
        ASSERT_TRUE(lock->exec("DROP TABLE users"));
    }
    CapturedStdout out;
    login_succeeded(*hub, "Ada");
    EXPECT_NE(out.text().find("WARN kiv_hub: last login not saved"), std::string::npos);
    EXPECT_TRUE(drain(*console).empty());
    // Reading the accounts fails too: an empty list, with its warning.
    auto empty = users_event(*hub);
    EXPECT_TRUE(std::get<protocol::ConsoleEvent::Users>(empty.value).users.empty());
    // The capture is still running, so this second look at the text also holds the warning logged
    // since the first.
    EXPECT_NE(out.text().find("WARN kiv_hub: could not read accounts"), std::string::npos);
}

TEST(HubOps, DescribeTargetsAndPresentation) {
    boost::asio::io_context io;
    auto hub = memory_hub();
    ASSERT_TRUE(hub);
    for (int i = 1; i <= 12; ++i) hub->devices.put(pc("pc-" + std::to_string(i), "host" + std::to_string(i)));
    // Gives one PC a name of its own, to show that it is preferred to the hostname.
    hub->devices.update("pc-2", [](DeviceRecord& record) { record.view.name = "Front"; });
    std::vector<std::string> eleven;
    for (int i = 1; i <= 11; ++i) eleven.push_back("pc-" + std::to_string(i));
    struct Case {
        std::vector<std::string> ids;
        std::string expected;
    };
    // No ids gives the caller's own wording, and an unknown id stands for itself. Ten names are
    // written out and the rest counted: eleven ids give ten names and (+1).
    const std::vector<Case> cases{
        {{}, "All online PCs"},
        {{"ghost"}, "ghost"},
        {{"pc-1", "pc-2"}, "host1, Front"},
        {eleven, "host1, Front, host3, host4, host5, host6, host7, host8, host9, host10, \u2026 (+1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_targets(*hub, c.ids, "All online PCs"), c.expected);

    // The link is set and subscribed to inside one update, and the callback's result comes back
    // through it. The subscription exists before the first send, so has_changed can report that
    // send.
    auto rx1 = *hub->devices.update("pc-1", [&](DeviceRecord& record) {
        record.link = fake_link(io, 1);
        return record.link->presentation->subscribe();
    });
    auto rx2 = *hub->devices.update("pc-2", [&](DeviceRecord& record) {
        record.link = fake_link(io, 2);
        return record.link->presentation->subscribe();
    });
    Presentation p;
    p.mode = protocol::PresentMode::window;
    p.targets = {"pc-2"};
    // Both connected PCs are woken, but with different values: pc-2 is a target and gets the
    // presentation, while pc-1 gets an empty value.
    send_to_all_agents(*hub, p);
    EXPECT_TRUE(rx1.has_changed());
    // Reading this way also marks the value as seen, so the has_changed checks after the second
    // send report that send and not this one.
    EXPECT_FALSE(rx1.borrow_and_update().has_value());  // not a target: nothing
    ASSERT_TRUE(rx2.borrow_and_update().has_value());
    // The same value again still wakes every connected PC.
    send_to_all_agents(*hub, p);
    EXPECT_TRUE(rx1.has_changed());
    EXPECT_TRUE(rx2.has_changed());
}

}  // namespace
}  // namespace kiv::hub
