/*
 * Renames and removes lab PCs through the hub's handlers, then checks that hub.db, the device map,
 * the console events and the trail all tell the same story. A fixture lets the hub create its
 * database, adds four PCs by SQL and opens the hub again, so that they are loaded like PCs
 * admitted earlier. Tests subscribe to events before the call they examine. Store failures are
 * produced by SQL triggers that abort the write, and must leave the PC as it was.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/classroom/pc_admin.hpp"
#include "kiv/hub/classroom/room_plan.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/hub/core/wanted_state.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using protocol::ConsoleEvent;
using testing::TempDir;

// A lab whose PCs were admitted earlier: rows in hub.db, loaded at opening.
struct SeededLab {
    // Declared before hub, so it is destroyed after it and the database is closed before its
    // directory goes.
    TempDir dir;
    std::shared_ptr<Hub> hub;

    // Uses the same data directory on every call, which is what lets a second opening find the
    // rows. A failed opening is reported and gives null, so tests check lab.hub before they use
    // it.
    std::shared_ptr<Hub> open() {
        HubConfig config;
        config.data_dir = dir.path() / "hub";
        config.clock = std::make_shared<ManualClock>();
        auto opened = open_hub(std::move(config));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().full_text());
        return opened ? *opened : nullptr;
    }

    SeededLab() {
        // Opens the hub and closes it at once, only to have the tables created; the INSERTs below
        // need them.
        open().reset();
        auto conn = Connection::open(dir.path() / "hub" / "hub.db");
        EXPECT_TRUE(conn);
        if (!conn) return;
        struct Row {
            const char* id;
            const char* host;
            const char* name;
        };
        // A null name means that the PC goes by its hostname. "Delta" has a capital so that a
        // rename to "DELTA" can test a clash that ignores case.
        for (const Row& r : std::vector<Row>{{"pc-1", "alpha", nullptr},
                                             {"pc-2", "beta", "Desk B"},
                                             {"pc-3", "gamma", nullptr},
                                             {"pc-4", "Delta", nullptr}}) {
            auto stmt = (*conn)->prepare(
                "INSERT INTO devices (id, hostname, os, agent_version, first_seen, last_seen, name) "
                "VALUES (?1, ?2, 'Linux', '0.1.10', 1, 1, ?3)");
            EXPECT_TRUE(stmt);
            stmt->bind(1, std::string_view(r.id)).bind(2, std::string_view(r.host));
            stmt->bind(3, r.name ? std::optional<std::string>(r.name) : std::nullopt);
            EXPECT_TRUE(stmt->run());
        }
        // pc-1 has two certificates, so that removing it must revoke more than one; the one of
        // pc-3 must stay in force.
        EXPECT_TRUE((*conn)->exec("INSERT INTO certs (fingerprint, device_id, issued) VALUES "
                                  "('f1', 'pc-1', 1), ('f1b', 'pc-1', 2), ('f3', 'pc-3', 1)"));
        // The direct connection is closed first, and the hub is opened only now because it reads
        // the devices at opening.
        conn->reset();
        hub = open();
    }

    // A missing row gives the text "<no row>", since an empty result already stands for a row
    // whose name is NULL.
    std::optional<std::string> stored_name(const std::string& id) {
        auto lock = hub->store->lock();
        auto stmt = lock->prepare("SELECT name FROM devices WHERE id = ?1");
        stmt->bind(1, std::string_view(id));
        auto row = stmt->step();
        if (!row || !*row) return std::string("<no row>");
        return stmt->column_optional_text(0);
    }
    // A failed query gives -1, which no COUNT can return, so it cannot pass for an expected 0.
    std::int64_t count(const std::string& sql) {
        auto lock = hub->store->lock();
        auto stmt = lock->prepare(sql);
        auto row = stmt->step();
        return row && *row ? stmt->column_int(0) : -1;
    }
    // Throws for an id that is not in the map, so it suits only PCs known to be there.
    std::optional<std::string> name_in_memory(const std::string& id) {
        const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
        return devices_now.at(id).view.name;
    }
    // The newest entry comes first, which the unpair test relies on when it reads index 0 after a
    // second removal.
    std::vector<protocol::AuditEntry> trail() {
        auto entries = read_audit(*hub->store, std::nullopt, std::nullopt, 1000, 0);
        return entries ? *entries : std::vector<protocol::AuditEntry>{};
    }
    void exec(const std::string& sql) {
        auto lock = hub->store->lock();
        ASSERT_TRUE(lock->exec(sql)) << sql;
    }
};

// Takes what is already queued and never waits. Items that are not console events are skipped.
std::vector<ConsoleEvent> drain(BroadcastReceiver<ConsoleEvent>& rx) {
    std::vector<ConsoleEvent> out;
    while (auto item = rx.try_recv()) {
        if (auto* e = std::get_if<ConsoleEvent>(&*item)) out.push_back(*e);
    }
    return out;
}

TEST(ClassroomPcAdmin, RenameTable) {
    struct Case {
        std::string what, device, name;
        std::optional<std::string> answer, stored, detail;
    };
    // Each emoji takes four bytes in UTF-8, so this name has 32 characters in 128 bytes and passes
    // only if the limit counts characters.
    const std::string emoji32 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "\U0001F600";
        return s;
    }();
    // A row with a detail is a real change; the detail gives the shown name before and after, with
    // the hostname standing in for a missing name, as in "Desk B" to "beta". Clashes ignore case
    // and cover names and hostnames, but a PC does not clash with itself: pc-2 may become "DESK
    // b", while pc-1 may not take "desk b".
    const std::vector<Case> cases{
        {"blank removes a name", "pc-2", "   ", std::nullopt, std::nullopt, "Desk B \u2192 beta"},
        {"blank without a name", "pc-1", "  ", std::nullopt, std::nullopt, std::nullopt},
        {"own hostname is no name", "pc-1", "alpha", std::nullopt, std::nullopt, std::nullopt},
        {"same name", "pc-2", " Desk B ", std::nullopt, "Desk B", std::nullopt},
        {"own name in other case", "pc-2", "DESK b", std::nullopt, "DESK b", "Desk B \u2192 DESK b"},
        {"32 emoji", "pc-1", emoji32, std::nullopt, emoji32, "alpha \u2192 " + emoji32},
        {"33 characters", "pc-1", std::string(33, 'x'), std::string(pc_name_rule_text), std::nullopt, std::nullopt},
        {"tab", "pc-1", "Desk\tA", std::string(pc_name_rule_text), std::nullopt, std::nullopt},
        {"U+0085", "pc-1", "Desk\u0085A", std::string(pc_name_rule_text), std::nullopt, std::nullopt},
        {"taken by a name", "pc-1", "desk b", std::string(pc_name_taken_text), std::nullopt, std::nullopt},
        {"taken by a hostname", "pc-1", "DELTA", std::string(pc_name_taken_text), std::nullopt, std::nullopt},
        {"unknown", "pc-9", "Desk Z", std::string(unknown_pc_text), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new lab for every row, as a successful rename would change the names that later rows
        // count on.
        SeededLab lab;
        ASSERT_TRUE(lab.hub);
        auto rx = lab.hub->events->subscribe();
        EXPECT_EQ(handle_rename_pc(*lab.hub, "Ada (admin)", c.device, c.name), c.answer);
        auto events = drain(*rx);
        auto trail = lab.trail();
        // This PC has no entry in the map, so the lookup in memory below would throw.
        if (c.device == "pc-9") {
            EXPECT_TRUE(events.empty());
            continue;
        }
        EXPECT_EQ(lab.stored_name(c.device), c.stored);
        EXPECT_EQ(lab.name_in_memory(c.device), c.stored);
        // Refusals and renames that change nothing end alike: no event and no trail entry. They
        // differ only in the answer, checked above.
        if (!c.detail) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(trail.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<ConsoleEvent::Device>(events[0].value).device.name, c.stored);
        ASSERT_EQ(trail.size(), 1u);
        EXPECT_EQ(trail[0].action, "rename_pc");
        EXPECT_EQ(trail[0].detail, c.detail);
        EXPECT_EQ(trail[0].sent, 1u);
        EXPECT_EQ(trail[0].ok, 1u);
    }
}

TEST(ClassroomPcAdmin, RenameStoreErrorChangesNothing) {
    SeededLab lab;
    ASSERT_TRUE(lab.hub);
    // Set after the lab is open, so only the rename meets it. Every update of a device row now
    // fails.
    lab.exec("CREATE TRIGGER keep_devices BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'kept'); END");
    testing::CapturedStdout out;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    EXPECT_EQ(handle_rename_pc(*lab.hub, "Ada (admin)", "pc-1", "Front"),
              std::optional<std::string>(pc_name_not_saved_text));
    const auto text = out.text();
    out.restore();
    EXPECT_NE(text.find("could not save the PC name"), std::string::npos);
    EXPECT_NE(text.find("device=pc-1"), std::string::npos);
    // The name must not appear in memory when it could not be saved; otherwise consoles would show
    // a name that is lost at the next opening.
    EXPECT_EQ(lab.name_in_memory("pc-1"), std::nullopt);
    EXPECT_TRUE(lab.trail().empty());
}

TEST(ClassroomPcAdmin, UnpairConnectedSeatedPc) {
    SeededLab lab;
    ASSERT_TRUE(lab.hub);
    boost::asio::io_context io;
    // Stands in for the connection to the PC's agent: the test reads from it what the hub would
    // have sent.
    auto queue = std::make_shared<BoundedQueue<protocol::HubMessage>>(io.get_executor(), agent_queue_capacity);
    auto watch = std::make_shared<WatchSender<std::optional<WatchWanted>>>(std::nullopt);
    auto watch_rx = watch->subscribe();
    {
        lab.hub->devices.write([&](auto& devices) {
            AgentLink link;
            link.connection = 7;
            link.outgoing = queue;
            link.watch = std::move(watch);
            devices.at("pc-1").link = std::move(link);
        });
    }
    {
        // The lock on pc-3 is there to show that removing pc-1 drops only its own entry.
        lab.hub->locks.write([&](auto& locks) {
            locks["pc-1"] = LockWanted{std::string("Eyes up"), true};
            locks["pc-3"] = LockWanted{};
        });
    }
    // Done before subscribing, so the room event of the seating is not among those counted after
    // the removal.
    ASSERT_EQ(handle_set_seat(*lab.hub, "pc-1", protocol::Seat{0, 0}), std::nullopt);
    auto rx = lab.hub->events->subscribe();

    EXPECT_EQ(handle_unpair(*lab.hub, "Ada (admin)", "pc-1"), std::nullopt);

    // The io context is never run, so the message must already be in the queue when handle_unpair
    // returns.
    auto reject = queue->try_receive();
    ASSERT_TRUE(reject);
    EXPECT_EQ(std::get<protocol::HubMessage::Reject>(reject->value).reason, "This PC was removed from the lab.");
    {
        const auto devices_now = lab.hub->devices.read([](const DeviceMap& map) { return map; });
        EXPECT_FALSE(devices_now.contains("pc-1"));
    }
    EXPECT_EQ(lab.count("SELECT COUNT(*) FROM devices WHERE id = 'pc-1'"), 0);
    // The device row is deleted but its certificates stay, marked as revoked: f1 and f1b make two.
    EXPECT_EQ(lab.count("SELECT COUNT(*) FROM certs WHERE device_id = 'pc-1' AND revoked = 1"), 2);
    EXPECT_EQ(lab.count("SELECT COUNT(*) FROM certs WHERE device_id = 'pc-3' AND revoked = 0"), 1);
    {
        lab.hub->locks.write([&](auto& locks) {
            EXPECT_FALSE(locks.contains("pc-1"));
            EXPECT_TRUE(locks.contains("pc-3"));
        });
    }
    // The saved locks are checked apart from those in memory, since a hub opened later would read
    // the saved ones.
    auto saved_locks = read_locks(get_setting(*lab.hub->store, "locks").value_or(""));
    ASSERT_TRUE(saved_locks);
    EXPECT_FALSE(saved_locks->contains("pc-1"));

    auto events = drain(*rx);
    // The order is fixed: first the snapshot without the PC, then the room with its seat cleared.
    // Four seeded PCs less one leave three.
    ASSERT_EQ(events.size(), 2u);
    const auto& snapshot = std::get<ConsoleEvent::Snapshot>(events[0].value);
    ASSERT_EQ(snapshot.devices.size(), 3u);
    for (const auto& d : snapshot.devices) EXPECT_NE(d.id, "pc-1");
    EXPECT_TRUE(std::get<ConsoleEvent::Room>(events[1].value).room.seats.empty());
    auto trail = lab.trail();
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].action, "unpair");
    EXPECT_EQ(trail[0].targets, "alpha");

    // Unseated: a snapshot and no room event. Unknown: nothing at all.
    EXPECT_EQ(handle_unpair(*lab.hub, "Ada (admin)", "pc-2"), std::nullopt);
    events = drain(*rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ConsoleEvent::Snapshot>(events[0].value));
    EXPECT_EQ(lab.trail()[0].targets, "Desk B");
    // The PC is already gone, so a repeated removal is answered as unknown and the trail stays at
    // two entries, one for each PC removed.
    EXPECT_EQ(handle_unpair(*lab.hub, "Ada (admin)", "pc-2"), std::optional<std::string>(unknown_pc_text));
    EXPECT_TRUE(drain(*rx).empty());
    EXPECT_EQ(lab.trail().size(), 2u);
}

// A failed revoke leaves the PC in the map, in the store and connected.
TEST(ClassroomPcAdmin, UnpairStoreErrorKeepsThePc) {
    SeededLab lab;
    ASSERT_TRUE(lab.hub);
    // Blocks the deletion of the device row, not the update of its certificates. The count further
    // down shows that the certificate is still in force, so a half-done removal must not remain in
    // the store.
    lab.exec("CREATE TRIGGER keep_devices BEFORE DELETE ON devices BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto rx = lab.hub->events->subscribe();
    auto answer = handle_unpair(*lab.hub, "Ada (admin)", "pc-3");
    ASSERT_TRUE(answer);
    // A result of 0 from rfind with position 0 means that the answer begins with this text; the
    // store's own message, here "kept", has to follow it.
    EXPECT_EQ(answer->rfind("could not revoke the PC: ", 0), 0u) << *answer;
    EXPECT_NE(answer->find("kept"), std::string::npos);
    {
        const auto devices_now = lab.hub->devices.read([](const DeviceMap& map) { return map; });
        EXPECT_TRUE(devices_now.contains("pc-3"));
    }
    EXPECT_EQ(lab.count("SELECT COUNT(*) FROM certs WHERE device_id = 'pc-3' AND revoked = 0"), 1);
    EXPECT_TRUE(drain(*rx).empty());
    EXPECT_TRUE(lab.trail().empty());
}

}  // namespace
}  // namespace kiv::hub
