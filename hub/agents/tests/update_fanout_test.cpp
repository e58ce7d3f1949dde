// update_pcs against a real hub.db and a real updates folder: which PCs are
// chosen, what they are sent, and the refusals of the whole request.

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "kiv/hub/agents/update_fanout.hpp"
#include "kiv/hub/agents/updates.hpp"
#include "update_fixture.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using testing::TempDir;

// What each fake PC was sent, answered with ok through the real ack path.
struct SentCommands {
    // Held for each access to by_pc, both when an agent records a command and when commands()
    // takes its copy.
    std::mutex lock;
    std::map<std::string, std::vector<protocol::Action>> by_pc;
};

// Plays one PC's agent until its queue gives an empty result. The arguments are taken by value so
// that the coroutine frame owns them: references could dangle once start_task has returned and the
// coroutine is suspended in receive().
asio::awaitable<void> recording_agent(std::shared_ptr<Hub> hub, testing::FakePc pc,
                                      std::shared_ptr<SentCommands> sent) {
    for (;;) {
        auto message = co_await pc.queue->receive();
        if (!message) co_return;
        auto* command = std::get_if<protocol::HubMessage::Command>(&message->value);
        // Other kinds of hub message are dropped without a record or an answer, so by_pc counts
        // commands alone.
        if (!command) continue;
        {
            // The lock lives only in this block, so it is free again before the ack enters the
            // hub's own code.
            std::lock_guard guard(sent->lock);
            sent->by_pc[pc.id].push_back(command->command.action);
        }
        // Recording comes before the ack. The ack is what lets the waiting update request count
        // this PC as done, so a test that reads commands() after update() finds the command
        // already there. The ack must carry the command's own id to be matched with it.
        handle_agent_message(*hub, pc.id,
                             protocol::AgentMessage{protocol::AgentMessage::Ack{{command->command.id, true, std::nullopt}}});
    }
}

// The three states differ in link and presence: online has both, silent keeps its link but is
// shown offline, and unlinked has a device record with no link. The fan-out passes over a silent
// PC, but counts an unlinked one as a PC it failed to reach.
enum class Pc { online, silent, unlinked };

struct PcSpec {
    std::string id;
    std::string version;
    // The default lets a case write {"pc-a", "1.2"} for a linked, online PC.
    Pc state = Pc::online;
};

// A hub on its own temporary data and updates folders, with fake PCs that answer commands. Add the
// PCs first, then call update(), then read commands().
class UpdateLab {
public:
    explicit UpdateLab(std::vector<std::string> keys) {
        HubConfig config;
        config.data_dir = data.path();
        config.updates_dir = updates.path();
        config.update_keys = std::move(keys);
        auto opened = open_hub(std::move(config));
        if (!opened) {
            ADD_FAILURE() << opened.error().full_text();
            // The ASSERT macros return from the function, which a constructor does not allow, and
            // the next line would dereference a hub that was not opened.
            std::abort();
        }
        hub = *opened;
        open_updates(*hub);  // the served hub's start step
    }
    ~UpdateLab() {
        // Closing the queues lets agents waiting in receive() come to their end. This body runs
        // before any member is destroyed, so the runtime and the hub still exist at that point.
        for (auto& pc : pcs) pc.queue->close();
    }

    void add(const PcSpec& spec) {
        if (spec.state == Pc::unlinked) {
            // The record is stored directly, without a link, queue or agent task. No one can
            // answer for this PC, which is how the cases get "PC is offline".
            DeviceRecord record;
            record.view = device_from_info(testing::pc_info(spec.id), hub->now_ms());
            record.view.agent_version = spec.version;
            record.view.presence = protocol::Presence::offline;
            hub->devices.put(std::move(record));
            return;
        }
        // Silent PCs are linked in the same way as online ones, and only then is their presence
        // changed, so the link stays in the record.
        auto pc = testing::add_online_pc(*hub, runtime.executor(), spec.id);
        hub->devices.update(spec.id, [&](DeviceRecord& record) {
            record.view.agent_version = spec.version;
            // What the housekeeping marks: still linked, no longer online.
            if (spec.state == Pc::silent) record.view.presence = protocol::Presence::offline;
        });
        agents.push_back(start_task(runtime.executor(), recording_agent(hub, pc, sent), "fake agent"));
        pcs.push_back(pc);
    }

    // Runs the whole request to its end before returning. The actor and the request id "u1" are
    // fixed here, and the expected results and audit rows repeat them.
    protocol::CommandResult update(std::vector<std::string> targets) {
        return runtime.run(update_pcs(hub, "Sokha (admin)", "u1", std::move(targets)));
    }

    // Returns a copy made under the lock, so the caller can look through it without holding
    // anything.
    std::map<std::string, std::vector<protocol::Action>> commands() {
        std::lock_guard guard(sent->lock);
        return sent->by_pc;
    }

    // Members are destroyed in reverse order, so the two folders, declared first, are removed
    // after the hub and the runtime.
    TempDir data;
    TempDir updates;
    testing::Runtime runtime;
    std::shared_ptr<Hub> hub;
    std::vector<testing::FakePc> pcs;
    std::vector<TaskHandle> agents;
    std::shared_ptr<SentCommands> sent = std::make_shared<SentCommands>();
};

// A refusal of the whole request has both counts at zero and one failure for the device "*", in
// place of a PC's id.
protocol::CommandResult refusal(const std::string& text) {
    return protocol::CommandResult{"u1", "update", 0, 0, {{"*", text}}};
}

TEST(UpdatePcs, ChoosesExactlyThePcsThatNeedTheOffer) {
    const testing::UpdateKey key;
    struct Case {
        std::string name;
        std::string offer;  // empty: no update in the folder
        std::vector<PcSpec> pcs;
        std::vector<std::string> targets;
        protocol::CommandResult result;
        std::vector<std::string> updated;  // the PCs sent the command, in any order
    };
    // Against an offer of 1.2 only pc-c is behind: 1.2 is equal, and 1.2.0 is equal too because a
    // missing number counts as zero.
    const std::vector<PcSpec> three = {{"pc-a", "1.2"}, {"pc-b", "1.2.0"}, {"pc-c", "1.0"}};
    // The two numbers in a result are the PCs chosen and the PCs that succeeded. With a silent, a
    // gone and an up-to-date PC the result is 1 and 0: only pc-gone is chosen, and it cannot be
    // reached. The name pc-x in the fourth case belongs to no PC and adds neither a count nor a
    // failure.
    const std::vector<Case> cases = {
        {"1.0, 1.2 and 1.2.0 against 1.2", "1.2", three, {}, {"u1", "update", 1, 1, {}}, {"pc-c"}},
        {"against 1.0", "1.0", three, {}, refusal("Every online PC already has this version."), {}},
        {"a named PC that has it", "1.2", three, {"pc-a"}, refusal("Every online PC already has this version."), {}},
        {"a named PC that needs it", "1.2", three, {"pc-c", "pc-x"}, {"u1", "update", 1, 1, {}}, {"pc-c"}},
        {"silent and unlinked PCs",
         "1.2",
         {{"pc-silent", "1.0", Pc::silent}, {"pc-gone", "1.0", Pc::unlinked}, {"pc-new", "1.2", Pc::unlinked}},
         {},
         {"u1", "update", 1, 0, {{"pc-gone", "PC is offline"}}},
         {}},
        {"targets in ascending order",
         "1.2",
         {{"pc-z", "1.0", Pc::unlinked}, {"pc-m", "1.0", Pc::unlinked}, {"pc-b", "0.9", Pc::unlinked}},
         {"pc-z", "pc-b", "pc-m"},
         {"u1", "update", 3, 0, {{"pc-b", "PC is offline"}, {"pc-m", "PC is offline"}, {"pc-z", "PC is offline"}}},
         {}},
        {"no update", "", three, {}, refusal("There is no signed update in the updates folder."), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh hub and fresh folders, so no offer, PC or audit row carries over.
        // The update is written after the hub has opened, and the request itself has to find it.
        UpdateLab lab({key.public_base64()});
        std::string manifest;
        if (!c.offer.empty()) {
            manifest = testing::write_signed_update(lab.updates.path(), "a", key, testing::manifest_fields(c.offer));
        }
        for (const auto& pc : c.pcs) lab.add(pc);
        // Counted after the PCs were added, so rows that the setup may write are not taken for the
        // request's own.
        const auto audit_before = testing::audit_rows(*lab.hub).size();
        EXPECT_EQ(lab.update(c.targets), c.result);

        const auto commands = lab.commands();
        // The equal count catches a command sent to a PC that is not in the list, which the loop
        // below would not notice.
        EXPECT_EQ(commands.size(), c.updated.size());
        for (const auto& id : c.updated) {
            ASSERT_EQ(commands.count(id), 1u) << id;
            ASSERT_EQ(commands.at(id).size(), 1u);
            // The manifest exactly as read and the signature trimmed.
            EXPECT_EQ(commands.at(id)[0],
                      (protocol::Action{protocol::Action::Update{manifest, key.sign_base64(manifest)}}));
        }
        const auto audit = testing::audit_rows(*lab.hub);
        // The number of failures alone is not enough: the silent and unlinked case also has
        // exactly one, but for "pc-gone", and so belongs in the other branch.
        if (c.result.failed.size() == 1 && c.result.failed[0].device_id == "*") {
            EXPECT_EQ(audit.size(), audit_before) << "a refusal writes no audit entry";
        } else {
            // One row stands for the request, not for each PC. It is written even when nobody
            // could be reached, as with 3 chosen and 0 succeeded.
            ASSERT_EQ(audit.size(), audit_before + 1);
            EXPECT_EQ(audit.back().action, "update");
            EXPECT_EQ(audit.back().actor, "Sokha (admin)");
            EXPECT_EQ(audit.back().detail, "version " + c.offer);
        }
    }
}

TEST(UpdatePcs, AManifestOver4096BytesIsRefusedByTheFanOut) {
    const testing::UpdateKey key;
    UpdateLab lab({key.public_base64()});
    // Unknown members are ignored by the reader, so a long one still makes
    // an acceptable offer.
    const auto bytes = testing::package_bytes(100);
    // The notes member alone has 4100 characters, so the text is over 4096 bytes whatever the
    // other members add.
    const std::string text = "{\"name\":\"talvek-kiv-agent\",\"version\":\"1.2\",\"arch\":\"x86_64\",\"file\":\"p.pkg.tar.zst\","
                             "\"size\":100,\"sha256\":\"" + testing::sha256_hex(bytes) + "\",\"notes\":\"" +
                             std::string(4100, 'n') + "\"}";
    testing::write_file(lab.updates.path() / "p.pkg.tar.zst", bytes);
    testing::write_file(lab.updates.path() / "p.manifest.json", text);
    // The signature and the package both match the manifest, so the scan accepts the offer and the
    // refusal can only come from its length.
    testing::write_file(lab.updates.path() / "p.manifest.json.sig", key.sign_base64(text));
    lab.add({"pc-a", "1.0"});
    const auto audit_before = testing::audit_rows(*lab.hub).size();
    EXPECT_EQ(lab.update({}), refusal("update is too large to be a manifest"));
    EXPECT_TRUE(lab.commands().empty());
    EXPECT_EQ(testing::audit_rows(*lab.hub).size(), audit_before);
}

// The same hub first refuses and then updates, with only files added between the two requests and
// no second call of open_updates.
TEST(UpdatePcs, RescansTheFolderForEveryRequest) {
    const testing::UpdateKey key;
    UpdateLab lab({key.public_base64()});
    lab.add({"pc-a", "1.0"});
    EXPECT_EQ(lab.update({}), refusal("There is no signed update in the updates folder."));
    testing::write_signed_update(lab.updates.path(), "a", key, testing::manifest_fields("1.1"));
    EXPECT_EQ(lab.update({}), (protocol::CommandResult{"u1", "update", 1, 1, {}}));
    // The request's scan also replaces the offer held by the hub, so other readers see 1.1 from
    // now on.
    ASSERT_TRUE(held_update(*lab.hub));
    EXPECT_EQ(held_update(*lab.hub)->version, "1.1");
}

TEST(UpdatePcs, NeedsUpdateRules) {
    SignedUpdate offer;
    offer.version = "1.2";
    DeviceRecord linked;
    // A link that is merely present is enough for the rule; nothing is sent here, so it can stay
    // empty.
    linked.link = AgentLink{};
    linked.view.presence = protocol::Presence::online;
    linked.view.agent_version = "1.1";
    // Copied from linked, so it differs in presence alone.
    DeviceRecord silent = linked;
    silent.view.presence = protocol::Presence::offline;
    DeviceRecord unlinked;
    unlinked.view.presence = protocol::Presence::offline;
    unlinked.view.agent_version = "1.1";
    DeviceRecord newer = linked;
    newer.view.agent_version = "1:0.1";  // an epoch outranks every offer
    // An empty target list means every PC, while a list with names admits only those named.
    EXPECT_TRUE(needs_update({}, offer, "a", linked));
    EXPECT_TRUE(needs_update({"a"}, offer, "a", linked));
    EXPECT_FALSE(needs_update({"b"}, offer, "a", linked));
    // Linked but offline is passed over even though 1.1 is older than 1.2; without a link, the
    // same presence and version are chosen in the next check.
    EXPECT_FALSE(needs_update({}, offer, "a", silent));
    EXPECT_TRUE(needs_update({}, offer, "a", unlinked));
    EXPECT_FALSE(needs_update({}, offer, "a", newer));
}

}  // namespace
}  // namespace kiv::hub
