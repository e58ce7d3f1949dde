// The offer of a share (its checks, its first targets, its record and
// folder), the PCs' answers, their leaving, the settling race and the
// forgetting of settled shares, over a real hub.db and a real shares folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "agent_test_support.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/agents/agent_messages.hpp"
#include "kiv/hub/agents/command_fanout.hpp"  // its texts beside the shares' ones: no name twice
#include "kiv/hub/background/housekeeping.hpp"
#include "kiv/hub/shares/share_offers.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/hub/shares/upload_file.hpp"

namespace kiv::hub {
namespace {

using protocol::FileOffer;
using protocol::FileStatus;
using protocol::ShareTarget;
using testing::CapturedStdout;
using testing::TempDir;

// Share ids in these tests are 32 lower-case hex digits. The refused ids below are made from this
// one by dropping its first digit (31) or adding a zero (33).
const std::string share_1 = "00112233445566778899aabbccddeeff";
const std::string share_2 = "ffeeddccbbaa99887766554433221100";

// The names f0.txt, f1.txt and so on differ from each other. The default size is 1 and not 0,
// because a share of only empty files counts as uploaded the moment it is offered, and the tests
// that use this helper need shares that still wait for their bytes.
std::vector<FileOffer> offers(std::size_t count, std::uint64_t size = 1) {
    std::vector<FileOffer> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({"f" + std::to_string(i) + ".txt", size});
    return out;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Besides the single faults, two rows pin the order of the checks, since each breaks two rules at
// once. A bad name with a too-large total must give the name's text, and a too-large total with a
// bad target must give the total's text. Swapping those checks changes which text the teacher
// reads.
TEST(ShareOffers, ChecksInOrder) {
    // The largest 64-bit size, 2^64 - 1. Added up without care, most + 1 wraps to 0 and most + 2
    // wraps to 1, and either sum would pass as a tiny share.
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const std::string cannot(cannot_send_text), names(file_name_text), large(too_large_text);
    std::vector<std::string> five_hundred, five_hundred_one;
    // Runs 501 times, but the first list stops at pc-499. One list therefore holds exactly the 500
    // targets that are allowed, and the other the same ones plus pc-500.
    for (int i = 0; i < 501; ++i) {
        if (i < 500) five_hundred.push_back("pc-" + std::to_string(i));
        five_hundred_one.push_back("pc-" + std::to_string(i));
    }
    // The defaults describe an offer that is accepted, so a row spells out only what it changes. A
    // row without a refusal expects the offer to pass.
    struct Case {
        std::string what;
        std::string id = share_1;
        std::vector<FileOffer> files = offers(1);
        std::vector<std::string> targets = {};
        std::optional<std::string> refused = std::nullopt;
    };
    // Limits are tested on both sides. 209,715,000 + 200 is 209,715,200 bytes, which is 200 times
    // 1,048,576 and still accepted, and 201 in place of 200 is refused. Names are measured after
    // trimming: two spaces, 120 letters and one ideographic space are 123 scalar values, yet 120
    // remain and the name passes. The name with a nul gives its length, 3, because the string
    // would otherwise end at the nul and look like a plain "a".
    const std::vector<Case> cases{
        {"a plain offer"},
        {"upper-case id", "00112233445566778899AABBCCDDEEFF", offers(1), {}, cannot},
        {"31 digits", share_1.substr(1), offers(1), {}, cannot},
        {"33 digits", share_1 + "0", offers(1), {}, cannot},
        {"no files", share_1, {}, {}, std::string(no_files_text)},
        {"20 files", share_1, offers(20)},
        {"21 files", share_1, offers(21), {}, std::string(too_many_files_text)},
        {"209,715,200 bytes", share_1, {{"a", 209'715'000}, {"b", 200}}},
        {"one byte more", share_1, {{"a", 209'715'000}, {"b", 201}}, {}, large},
        {"a sum that saturates", share_1, {{"a", most}, {"b", 1}}, {}, large},
        {"sizes near 2^64 that wrap", share_1, {{"a", most}, {"b", 2}}, {}, large},
        {"120 scalar values", share_1, {{repeated("\u1780", 120), 1}}},
        {"121 scalar values", share_1, {{repeated("\u1780", 121), 1}}, {}, names},
        {"120 after trimming", share_1, {{"  " + repeated("x", 120) + "\u3000", 1}}},
        {"a/b", share_1, {{"a/b", 1}}, {}, names},
        {"a\\b", share_1, {{"a\\b", 1}}, {}, names},
        {"..", share_1, {{"..", 1}}, {}, names},
        {".", share_1, {{".", 1}}, {}, names},
        {"...", share_1, {{"...", 1}}},
        {"only spaces", share_1, {{"   ", 1}}, {}, names},
        {"empty", share_1, {{"", 1}}, {}, names},
        {"a tab", share_1, {{"a\tb", 1}}, {}, names},
        {"a nul", share_1, {{std::string("a\0b", 3), 1}}, {}, names},
        {"delete", share_1, {{"a\x7f", 1}}, {}, names},
        {"a C1 control", share_1, {{"a\u0085b", 1}}, {}, names},
        {"inner spaces", share_1, {{"a b", 1}}},
        {"a bad name before a too-large total", share_1, {{"a/b", most}}, {}, names},
        {"500 targets", share_1, offers(1), five_hundred},
        {"501 targets", share_1, offers(1), five_hundred_one, cannot},
        {"a target id with a slash", share_1, offers(1), {"pc/1"}, cannot},
        {"an empty target id", share_1, offers(1), {""}, cannot},
        {"a 65-byte target id", share_1, offers(1), {std::string(65, 'a')}, cannot},
        {"a too-large total before bad targets", share_1, {{"a", most}}, {"pc/1"}, large},
    };
    for (const auto& c : cases) {
        // Compares the whole optional, so an accepted offer must return nothing and a refused one
        // must return exactly its own text, not just some refusal.
        EXPECT_EQ(check_share_offer(c.id, c.targets, c.files), c.refused) << c.what;
    }
    // The sum must stay at its maximum once it gets there. With a third file of 5 bytes, a sum
    // that had wrapped after the second one would end at 5 and look small.
    EXPECT_EQ(share_total_bytes({{"a", most}, {"b", 1}, {"c", 5}}), most);
    EXPECT_EQ(share_total_bytes({{"a", 3}, {"b", 4}}), 7u);
}

// Device maps as the hub holds them: which PCs an offer reaches and how.
TEST(ShareOffers, TargetsTable) {
    // Link and presence are separate fields because they can disagree: a PC that has gone silent
    // counts as offline while its link is still there.
    struct Pc {
        std::string id;
        bool link;
        protocol::Presence presence;
        std::set<std::string> features;
    };
    // Listed out of id order on purpose, so that the expected results in device-id order cannot
    // come from the order of insertion.
    const std::vector<Pc> lab{
        {"pc-c", true, protocol::Presence::online, {"files"}},
        {"pc-a", true, protocol::Presence::online, {"files", "web"}},
        {"pc-b", true, protocol::Presence::online, {}},                     // an older agent
        {"pc-d", false, protocol::Presence::offline, {}},                   // not connected
        {"pc-e", true, protocol::Presence::offline, {"files"}},             // silent: link kept
    };
    DeviceMap devices;
    for (const auto& pc : lab) {
        DeviceRecord record;
        record.view.id = pc.id;
        record.view.presence = pc.presence;
        // A record without a link is a PC the hub knows but cannot send to. pc-d and pc-e are both
        // offline by presence, yet only pc-d is expected to fail as offline.
        if (pc.link) {
            AgentLink link;
            link.features = pc.features;
            record.link = std::move(link);
        }
        put_device(devices, std::move(record));
    }
    // Chosen by presence alone: pc-b is in the list although it cannot take files, and pc-e is
    // left out although it has a link. The result is sorted here because this check does not
    // depend on its order.
    auto online = online_share_targets(devices);
    std::sort(online.begin(), online.end());
    EXPECT_EQ(online, (std::vector<std::string>{"pc-a", "pc-b", "pc-c"}));

    // Expected targets, one for each PC. Those that can be reached start as sending with no error,
    // and the others start as failed with the text the console shows, so a share can hold failures
    // before a single byte is uploaded.
    const ShareTarget a{"pc-a", FileStatus::sending, {}}, c{"pc-c", FileStatus::sending, {}};
    // The text itself, not a constant: one of the same name as the commands'
    // text once gave the commands' text to every share in some builds.
    const ShareTarget b{"pc-b", FileStatus::failed, "This PC needs a newer Talvek Kiv to receive files."};
    const ShareTarget d{"pc-d", FileStatus::failed, std::string(pc_offline_text)};
    const ShareTarget e{"pc-e", FileStatus::sending, {}};
    struct Case {
        std::string what;
        std::vector<std::string> requested;
        std::vector<ShareTarget> targets;
    };
    // An empty request means every online PC, while a request that names only unknown PCs gives no
    // targets at all. The two must not be mixed up, or a request for one PC that is gone would
    // send the files to the whole class.
    const std::vector<Case> cases{
        {"every online PC", {}, {a, b, c}},
        {"named, in device-id order", {"pc-d", "pc-c", "pc-b"}, {b, c, d}},
        {"repeats count once", {"pc-a", "pc-a", "pc-c", "pc-a"}, {a, c}},
        {"unknown ids are left out", {"pc-x", "pc-a"}, {a}},
        {"only unknown ids", {"pc-x", "pc-y"}, {}},
        {"a silent PC named keeps its link", {"pc-e"}, {e}},
    };
    // Inside this loop c is the case and hides the target c from above. That does no harm, as the
    // rows were filled in before the loop began.
    for (const auto& c : cases) EXPECT_EQ(first_share_targets(devices, c.requested), c.targets) << c.what;
}

// Empties the receiver and keeps the share events in the order they came. Other events and items
// that are no event are dropped. Because the queue is empty afterwards, tests also call this to
// throw away earlier events, so that the next call counts only what came after it.
std::vector<protocol::ConsoleEvent::Share> drain_shares(BroadcastReceiver<protocol::ConsoleEvent>& rx) {
    std::vector<protocol::ConsoleEvent::Share> out;
    while (auto item = rx.try_recv()) {
        if (auto* e = std::get_if<protocol::ConsoleEvent>(&*item)) {
            if (auto* share = std::get_if<protocol::ConsoleEvent::Share>(&e->value)) out.push_back(*share);
        }
    }
    return out;
}

// A hub over a real data folder with a manual clock; pc-a and pc-b online
// with "files", pc-old online without it, pc-off known but offline.
struct OfferLab {
    // The order of the members matters, since they are destroyed from last to first: the receiver
    // and the PCs go before the hub, the hub before the runtime and the clock, and the folder with
    // the hub's files goes last.
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    testing::Runtime runtime{2};
    std::shared_ptr<Hub> hub = testing::open_test_hub(dir.path() / "hub", std::chrono::seconds(5), clock);
    testing::FakePc pc_a = testing::add_online_pc(*hub, runtime.executor(), "pc-a", {"files"});
    testing::FakePc pc_b = testing::add_online_pc(*hub, runtime.executor(), "pc-b", {"files"});
    testing::FakePc pc_old = testing::add_online_pc(*hub, runtime.executor(), "pc-old", {});
    std::unique_ptr<BroadcastReceiver<protocol::ConsoleEvent>> events = hub->events->subscribe();

    // The record gets a view but no link, which is what makes an offer count pc-off as offline and
    // not as unknown.
    OfferLab() {
        DeviceRecord off;
        off.view = device_from_info(testing::pc_info("pc-off"), hub->now_ms());
        hub->devices.put(std::move(off));
    }

    // Offers as console 7 and returns nothing when the hub takes the share, or else the text of
    // the refusal. Leaving out the targets asks for every online PC.
    std::optional<std::string> offer(const std::string& id, std::vector<FileOffer> files,
                                     std::vector<std::string> targets = {}) {
        return handle_share_files(*hub, 7, "Sokha", "Sokha (teacher)", id, targets, files);
    }
    // Returns a copy made inside the table's read call, so it does not follow later changes and a
    // test must call again after each step. Nothing is returned for an id the table does not hold.
    std::optional<PendingShare> share(const std::string& id) {
        return share_table(*hub).pending_shares.read([&](const auto& shares) -> std::optional<PendingShare> {
            auto it = shares.find(id);
            if (it == shares.end()) return std::nullopt;
            return it->second;
        });
    }
    // Sends the report in through handle_agent_message, as a message from a PC, so that the way
    // from the message to the share's record is tested along with the record itself.
    void files_status(const std::string& pc, const std::string& id, FileStatus status,
                      std::optional<std::string> error = std::nullopt) {
        handle_agent_message(*hub, pc,
                             protocol::AgentMessage{protocol::AgentMessage::FilesStatus{id, status, std::move(error)}});
    }
    // Takes every message off the PC's queue and counts those that offer files. A second call
    // therefore counts only what was queued since the first.
    std::size_t offers_on(testing::FakePc& pc) {
        std::size_t n = 0;
        while (auto m = pc.queue->try_receive()) n += std::holds_alternative<protocol::HubMessage::Files>(m->value);
        return n;
    }
    std::filesystem::path folder(const std::string& id) { return share_folder(hub->shares_dir, id); }
};

TEST(ShareOffers, AnOfferAsTheHubTakesIt) {
    struct Case {
        std::string what;
        std::vector<std::string> targets;
        std::vector<std::uint64_t> sizes;
        std::optional<std::string> refused;
        std::vector<ShareTarget> first;
        bool uploaded;
    };
    const ShareTarget a{"pc-a", FileStatus::sending, {}}, b{"pc-b", FileStatus::sending, {}};
    const ShareTarget old{"pc-old", FileStatus::failed, "This PC needs a newer Talvek Kiv to receive files."};
    const ShareTarget off{"pc-off", FileStatus::failed, std::string(pc_offline_text)};
    // An offer is taken as long as one target can be sent to. pc-off beside pc-b is stored as a
    // failed target, but pc-off beside pc-old leaves nobody to send to, so the whole offer is
    // refused. Sizes of 0 and 0 leave nothing to upload, and the share starts as uploaded.
    const std::vector<Case> cases{
        {"every online PC", {}, {5, 0}, std::nullopt, {a, b, old}, false},
        {"named PCs", {"pc-off", "pc-b"}, {5}, std::nullopt, {b, off}, false},
        {"an offline PC and an older one", {"pc-old", "pc-off"}, {5}, std::string(pc_offline_text), {}, false},
        {"only unknown PCs", {"pc-x"}, {5}, std::string(no_pc_online_text), {}, false},
        {"only empty files", {"pc-a"}, {0, 0}, std::nullopt, {a}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh hub for each case, because all cases use the same share id and an id that was
        // taken once is refused afterwards.
        OfferLab lab;
        std::vector<FileOffer> files;
        // The size of the list before the push gives the number, so the names are n0, n1 and so
        // on.
        for (auto size : c.sizes) files.push_back({"n" + std::to_string(files.size()), size});
        CapturedStdout out;
        // The debug level matters most to the refused cases: an empty log then means that not even
        // a debug line was written.
        log::init_logging(log::parse_filter("debug"));
        EXPECT_EQ(lab.offer(share_1, files, c.targets), c.refused);
        const auto logged = out.text();
        out.restore();
        const auto share = lab.share(share_1);
        const auto events = drain_shares(*lab.events);
        if (c.refused) {
            // Nothing stored, logged, made or sent.
            EXPECT_FALSE(share);
            EXPECT_EQ(logged, "");
            EXPECT_FALSE(std::filesystem::exists(lab.folder(share_1)));
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_TRUE(share);
        EXPECT_EQ(share->targets, c.first);
        // The share remembers whether PCs were named, not only which targets came out of it. The
        // audit row later needs this to tell a list of host names from "All online PCs".
        EXPECT_EQ(share->requested.has_value(), !c.targets.empty());
        EXPECT_EQ(share->by, "Sokha");
        EXPECT_EQ(share->console_id, 7u);
        // Exact equality works because the manual clock stands still unless a test moves it.
        EXPECT_EQ(share->at, lab.hub->now_ms());
        EXPECT_EQ(share->uploaded, c.uploaded);
        EXPECT_NE(logged.find("files on their way to the hub"), std::string::npos) << logged;
        EXPECT_TRUE(std::filesystem::is_directory(lab.folder(share_1)));
        struct stat info {};
        ASSERT_EQ(::stat(lab.hub->shares_dir.c_str(), &info), 0);
        // The mask drops the file type and keeps the permission bits. 0700 means that only the
        // hub's own user can enter the folder that holds all shares.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(events.size(), 1u);
        // The console gets the same view as the stored share gives, so what is shown and what is
        // kept agree from the first event on.
        EXPECT_EQ(events[0].share, share_view(*share));
        // Only a share of empty files is offered to the PCs at once, with
        // the empty files made and hashed.
        EXPECT_EQ(lab.offers_on(lab.pc_a), c.uploaded ? 1u : 0u);
        if (c.uploaded) {
            EXPECT_TRUE(std::filesystem::exists(lab.folder(share_1) / "1"));
            // The SHA-256 of zero bytes is a fixed value, so it can be written out here. Index 1
            // is the second empty file, which shows that the hub goes on past the first one.
            EXPECT_EQ(share->files[1].sha256,
                      std::optional<std::string>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        }
    }
}

// At most four shares may be unsettled at a time, and an id stays taken even after its share has
// settled.
TEST(ShareOffers, TheMapRefusesAUsedIdAndAFifthUnsettledShare) {
    OfferLab lab;
    std::vector<std::string> ids;
    // 31 letters and one digit make 32 hex digits, so these ids pass the id check and only the
    // table itself can refuse them.
    for (int i = 0; i < 5; ++i) ids.push_back(std::string(31, 'a') + std::to_string(i));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(lab.offer(ids[i], offers(1)), std::nullopt) << i;
    EXPECT_EQ(share_table(*lab.hub).pending_shares.read([](const auto& shares) { return count_unsettled_shares(shares); }), 4u);
    EXPECT_EQ(lab.offer(ids[4], offers(1)), std::string(shares_busy_text));
    // The id is used and the table is full at this moment, and the answer is the one for the used
    // id. So the id is looked at before the number of shares.
    EXPECT_EQ(lab.offer(ids[0], offers(1)), std::string(cannot_send_text));

    // One settles (the console went away): a new one is taken, but the
    // settled one's id stays taken until the share is forgotten.
    SharePublication settled;
    {
        share_table(*lab.hub).pending_shares.write([&](auto& shares) {
            // Brings the share by hand to the state of an ended upload: no file uploading,
            // uploaded set and every waiting target failed. The view is taken in the same write,
            // so no other change can get between the state and its view.
            auto& share = shares.at(ids[0]);
            share.uploading.reset();
            share.uploaded = true;
            fail_waiting_targets(share, upload_unfinished_text);
            settled = take_share_view(share);
        });
    }
    // Publishing comes after the write has returned, the same order as in the hub: the view is
    // taken under the lock and sent outside it. After this the count is down from 4 to 3.
    publish_share(*lab.hub, settled);
    EXPECT_EQ(share_table(*lab.hub).pending_shares.read([](const auto& shares) { return count_unsettled_shares(shares); }), 3u);
    // This refusal must come before the next offer takes the free place. With three unsettled
    // shares there is room, so only the used id can be the reason.
    EXPECT_EQ(lab.offer(ids[0], offers(1)), std::string(cannot_send_text));
    EXPECT_EQ(lab.offer(ids[4], offers(1)), std::nullopt);
}

// An offer that fails on disk must leave no trace in the table and publish nothing, because no
// console would ever finish such a share.
TEST(ShareOffers, FolderFailures) {
    struct Case {
        std::string what;
        std::vector<std::uint64_t> sizes;
        std::string blocker;  // what the test puts where the share's folder or first file goes
        std::string refused;
    };
    // The two rows fail at different steps. In the first a plain file sits where the folder should
    // go. In the second the folder is there, but a directory named 0 sits where the first file
    // should go. That file needs size 0, as only empty files are made while the offer is handled,
    // and files with bytes wait for their first piece.
    const std::vector<Case> cases{
        {"the folder cannot be made", {5}, "folder", "could not keep the files: "},
        {"a leading empty file cannot be made", {0, 5}, "file", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OfferLab lab;
        const auto folder = lab.folder(share_1);
        if (c.blocker == "folder") {
            // The parent folder has to exist first, or the stream below could not create its file
            // and nothing would block the hub.
            std::filesystem::create_directories(lab.hub->shares_dir);
            std::ofstream(folder) << "not a folder";
            ASSERT_TRUE(std::filesystem::is_regular_file(folder));
        } else {
            // Makes the share's folder and the blocking directory in one call. The hub then finds
            // its folder already there and has to get past that before it reaches the file that
            // fails.
            std::filesystem::create_directories(folder / "0");
        }
        std::vector<FileOffer> files;
        for (auto size : c.sizes) files.push_back({"n", size});
        auto refused = lab.offer(share_1, files);
        ASSERT_TRUE(refused);
        // Finding the text at position 0 is a test for a prefix. What follows it is the system's
        // own wording and is left open.
        EXPECT_EQ(refused->rfind(c.refused, 0), 0u) << *refused;
        EXPECT_FALSE(lab.share(share_1));
        EXPECT_TRUE(drain_shares(*lab.events).empty());
        // Only the failed empty file removes the folder it was made in.
        EXPECT_EQ(std::filesystem::exists(folder), c.blocker == "folder");
    }
}

// A share of two files uploaded and offered to pc-a and pc-b, as the PCs
// are about to fetch it.
void offer_uploaded(OfferLab& lab, const std::string& id, std::vector<std::string> targets = {"pc-a", "pc-b"}) {
    // The single file is empty, so the hub makes it and offers the share to the PCs at once, with
    // no upload frames needed, and both targets stay at sending. If this check fails it ends only
    // this helper, and the calling test runs on.
    ASSERT_EQ(lab.offer(id, {{"a.txt", 0}}, targets), std::nullopt);
    // Drops the event of the offer itself, so that the tests count only the events that the
    // answers cause.
    drain_shares(*lab.events);
}

TEST(ShareStatus, RecordFilesStatusTable) {
    // The error text is cut by characters and not by bytes. This letter takes two bytes in UTF-8,
    // so 600 of them are 1200 bytes, and the 500 that are kept are 1000 bytes with no letter cut
    // in half.
    const std::string long_text = repeated("\u00e9", 600);
    const std::string cut = repeated("\u00e9", 500);
    struct Report {
        std::string pc;
        std::string share = share_1;
        FileStatus status;
        std::optional<std::string> error = std::nullopt;
    };
    // The events column counts how often the share really changed. A report that repeats the
    // stored state publishes nothing, and the expected state is that of pc-a after the last
    // report.
    struct Case {
        std::string what;
        std::vector<Report> reports;
        FileStatus pc_a;
        std::optional<std::string> pc_a_error;
        std::size_t events;
        std::string logged;
    };
    // A target may still go from failed to delivered, as a PC can succeed on a later try. Failing
    // again with another text counts as a change, so "x" and then "y" makes two events. Only
    // failed keeps a text: without one it gets "failed", and a text sent along with delivered is
    // dropped. The id that looks like a path is handled like any unknown share.
    const std::vector<Case> cases{
        {"waiting, then delivered", {{"pc-a", share_1, FileStatus::waiting}, {"pc-a", share_1, FileStatus::delivered}},
         FileStatus::delivered, std::nullopt, 2, "files on the PC"},
        {"the same report twice", {{"pc-a", share_1, FileStatus::waiting}, {"pc-a", share_1, FileStatus::waiting}},
         FileStatus::waiting, std::nullopt, 1, ""},
        {"sending is ignored", {{"pc-a", share_1, FileStatus::sending}}, FileStatus::sending, std::nullopt, 0, ""},
        {"failed without a text", {{"pc-a", share_1, FileStatus::failed}}, FileStatus::failed, "failed", 1, ""},
        {"failed with 600 characters", {{"pc-a", share_1, FileStatus::failed, long_text}}, FileStatus::failed, cut,
         1, ""},
        {"a text with delivered is dropped", {{"pc-a", share_1, FileStatus::delivered, "fine"}},
         FileStatus::delivered, std::nullopt, 1, ""},
        {"failed, then delivered",
         {{"pc-a", share_1, FileStatus::failed, "disk"}, {"pc-a", share_1, FileStatus::delivered}},
         FileStatus::delivered, std::nullopt, 2, ""},
        {"failed twice with another text",
         {{"pc-a", share_1, FileStatus::failed, "x"}, {"pc-a", share_1, FileStatus::failed, "y"}},
         FileStatus::failed, "y", 2, ""},
        {"an unknown share", {{"pc-a", share_2, FileStatus::delivered}}, FileStatus::sending, std::nullopt, 0,
         "answer for an unknown share ignored"},
        {"a share id that names a path", {{"pc-a", "../../etc", FileStatus::delivered}}, FileStatus::sending,
         std::nullopt, 0, "answer for an unknown share ignored"},
        {"a PC the share is not for", {{"pc-old", share_1, FileStatus::delivered}}, FileStatus::sending, std::nullopt,
         0, "answer from a PC the share is not for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OfferLab lab;
        offer_uploaded(lab, share_1);
        CapturedStdout out;
        log::init_logging(log::parse_filter("debug"));
        for (const auto& r : c.reports) lab.files_status(r.pc, r.share, r.status, r.error);
        // The log is read before stdout is restored, and the checks come after that, so their own
        // messages reach the real output and not the capture.
        const auto logged = out.text();
        out.restore();
        if (!c.logged.empty()) EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        const auto share = lab.share(share_1);
        ASSERT_TRUE(share);
        // Targets are kept in device-id order, which puts pc-a at index 0 and pc-b at index 1.
        EXPECT_EQ(share->targets[0].status, c.pc_a);
        EXPECT_EQ(share->targets[0].error, c.pc_a_error);
        // No row contains a report from pc-b, so its target has to stay as it was, also when a PC
        // outside the share answers.
        EXPECT_EQ(share->targets[1].status, FileStatus::sending);
        EXPECT_EQ(drain_shares(*lab.events).size(), c.events);
    }
}

// The last answer settles the share once; a late answer after settling is
// published again but never audited twice.
TEST(ShareStatus, AnswersSettleTheShareOnce) {
    OfferLab lab;
    offer_uploaded(lab, share_1);
    const auto folder = lab.folder(share_1);
    ASSERT_TRUE(std::filesystem::exists(folder));
    lab.files_status("pc-a", share_1, FileStatus::delivered);
    // With this answer no target is left at sending, so the share settles. A failed target settles
    // it just as well as a delivered one, and the folder goes because no PC needs the files any
    // more.
    lab.files_status("pc-b", share_1, FileStatus::failed, "no room");
    EXPECT_FALSE(std::filesystem::exists(folder));
    // This answer comes after the folder is gone. It still changes the target, and so it makes a
    // third event with the share done as before.
    lab.files_status("pc-b", share_1, FileStatus::delivered);
    const auto events = drain_shares(*lab.events);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].share.done);
    EXPECT_TRUE(events[1].share.done);
    EXPECT_TRUE(events[2].share.done);
    const auto rows = testing::audit_rows(*lab.hub);
    // The row is written at the moment of settling and not touched again. It says 2 sent and 1 ok,
    // although pc-b reported delivered afterwards.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "share_files");
    // The audit names PCs by host name and not by device id, so that the row can still be read
    // when ids mean nothing to the reader.
    EXPECT_EQ(rows[0].targets, "host-pc-a, host-pc-b");
    EXPECT_EQ(rows[0].sent, 2);
    EXPECT_EQ(rows[0].ok, 1);
    EXPECT_EQ(rows[0].detail, std::optional<std::string>("a.txt \u00b7 0.0 MB"));
}

TEST(ShareStatus, APcThatLeavesFailsItsSendingTargets) {
    OfferLab lab;
    offer_uploaded(lab, share_1);
    // The second share is for pc-b alone and is delivered before pc-b leaves. It shows that
    // leaving touches only targets still at sending.
    offer_uploaded(lab, share_2, {"pc-b"});
    lab.files_status("pc-b", share_2, FileStatus::delivered);
    drain_shares(*lab.events);

    fail_shares_of_pc(*lab.hub, "pc-b");
    EXPECT_EQ(lab.share(share_1)->targets[1], (ShareTarget{"pc-b", FileStatus::failed, "PC disconnected"}));
    EXPECT_EQ(lab.share(share_1)->targets[0].status, FileStatus::sending);
    EXPECT_EQ(lab.share(share_2)->targets[0].status, FileStatus::delivered);
    const auto events = drain_shares(*lab.events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].share.id, share_1);

    // A second leaving finds no target of pc-b at sending, so it changes nothing and publishes
    // nothing. A call that is repeated for the same PC is therefore harmless to the consoles.
    fail_shares_of_pc(*lab.hub, "pc-b");
    EXPECT_TRUE(drain_shares(*lab.events).empty());
}

// PCs answering on several threads at once: each answer's view is taken
// under the shares lock and sent after it, yet every console sees the
// share's views in the order they were taken (each one answers more PCs
// than the one before), and the last view it sees is the share as it ends.
TEST(ShareStatus, ViewsReachEveryConsoleInTheOrderTaken) {
    // 8 threads with 24 answers each give 192 targets, and so up to 192 different views of one
    // share in a round.
    constexpr std::size_t threads = 8;
    constexpr std::size_t per_thread = 24;  // the views of a round fit every console's backlog
    // The lock order checks are a setting for the whole process. The old value is kept and put
    // back at the end, so that other tests run as before.
    const bool checks = lock_rank_checks();
    set_lock_rank_checks(true);
    OfferLab lab;
    std::vector<std::unique_ptr<BroadcastReceiver<protocol::ConsoleEvent>>> consoles;
    for (int i = 0; i < 3; ++i) consoles.push_back(lab.hub->events->subscribe());
    // Each answer takes one more target away from sending and none goes back, so this count can
    // stand for the age of a view: a lower count after a higher one means that views overtook each
    // other.
    const auto answered = [](const protocol::ShareView& view) {
        return std::count_if(view.targets.begin(), view.targets.end(),
                             [](const auto& t) { return t.status != FileStatus::sending; });
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        char suffix[9];
        // Eight hex digits and the closing nul fill the nine characters exactly. After 24 times
        // "c" they make an id of 32 digits, a new one for each round.
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(round));
        const std::string id = std::string(24, 'c') + suffix;
        {
            // Put straight into the table, because 192 targets would otherwise need 192 connected
            // PCs. The share is marked as uploaded, so that it is done as soon as every PC has
            // answered.
            PendingShare share;
            share.id = id;
            share.by = "Sokha";
            share.actor = "Sokha (teacher)";
            share.files.push_back({"a.txt", 1, std::string(64, '0')});
            share.uploaded = true;
            for (std::size_t i = 0; i < threads * per_thread; ++i) {
                char pc[16];
                std::snprintf(pc, sizeof pc, "pc-%03zu", i);
                // Numbers padded to three digits, pc-000 to pc-191, make the order by text the
                // same as the order by number, so the targets are in device-id order.
                share.targets.push_back({pc, FileStatus::sending, std::nullopt});
            }
            share_table(*lab.hub).pending_shares.write([&](auto& shares) {
                shares.emplace(id, std::move(share));
            });
        }
        std::atomic<std::size_t> ready{0};
        std::vector<std::thread> answering;
        for (std::size_t t = 0; t < threads; ++t) {
            answering.emplace_back([&, t] {
                ++ready;
                // Every thread spins until all eight have started. Without this the first ones
                // could finish before the last are created, and nothing would race.
                while (ready.load() < threads) {
                }
                // Each thread takes every eighth PC: thread 0 answers for pc-000, pc-008 and so
                // on, thread 1 for pc-001 and pc-009. No PC answers twice, so each call makes a
                // real change.
                for (std::size_t i = t; i < threads * per_thread; i += threads) {
                    char pc[16];
                    std::snprintf(pc, sizeof pc, "pc-%03zu", i);
                    // Every third PC reports waiting and the others delivered. Both count as an
                    // answer, and the share must be done at the end with the two kinds mixed.
                    record_files_status(*lab.hub, pc, id, i % 3 ? FileStatus::delivered : FileStatus::waiting,
                                        std::nullopt);
                }
            });
        }
        for (auto& thread : answering) thread.join();
        const auto final_view = share_view(*lab.share(id));
        ASSERT_TRUE(final_view.done);
        for (std::size_t c = 0; c < consoles.size(); ++c) {
            SCOPED_TRACE("console " + std::to_string(c));
            std::vector<protocol::ShareView> seen;
            while (auto item = consoles[c]->try_recv()) {
                auto* event = std::get_if<protocol::ConsoleEvent>(&*item);
                // A receiver that fell too far behind gives an item that is no event. The order
                // could not be judged with a gap in it, so the test stops there.
                ASSERT_NE(event, nullptr) << "the console fell behind";
                auto* share = std::get_if<protocol::ConsoleEvent::Share>(&event->value);
                if (share && share->share.id == id) seen.push_back(share->share);
            }
            ASSERT_FALSE(seen.empty());
            for (std::size_t i = 1; i < seen.size(); ++i) {
                // Equal counts are allowed and only a falling count is an error. Together with the
                // check of the last view below, this means that no console is left showing an
                // older state.
                ASSERT_LE(answered(seen[i - 1]), answered(seen[i])) << "view " << i << " of " << seen.size();
            }
            EXPECT_EQ(seen.back(), final_view);
        }
        // The lab's own receiver gets the same events as the three consoles. It is emptied after
        // each round so that its backlog does not grow over 40 rounds.
        drain_shares(*lab.events);
    }
    set_lock_rank_checks(checks);
}

// Publications of the same done share on two threads at once: one audit
// row, however they interleave.
TEST(ShareStatus, RacingPublicationsWriteOneAuditRow) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        OfferLab lab;
        offer_uploaded(lab, share_1, {"pc-a"});
        SharePublication publication;
        {
            share_table(*lab.hub).pending_shares.write([&](auto& shares) {
                auto& share = shares.at(share_1);
                // Sets the status directly and not through a report, since a report would publish
                // the share and write its audit row before the race begins.
                share.targets[0].status = FileStatus::delivered;
                publication = take_share_view(share);
            });
        }
        ASSERT_TRUE(publication.view.done);
        std::atomic<int> ready{0};
        auto publish = [&] {
            ++ready;
            while (ready.load() < 2) {
            }
            // Both threads hand in the same view, already marked done, so each has the same reason
            // to settle the share. Only one may write the row, but both must still send their
            // event.
            publish_share(*lab.hub, publication);
        };
        std::thread first(publish), second(publish);
        first.join();
        second.join();
        EXPECT_EQ(testing::audit_rows(*lab.hub).size(), 1u);
        EXPECT_EQ(drain_shares(*lab.events).size(), 2u);
        EXPECT_FALSE(std::filesystem::exists(lab.folder(share_1)));
    }
}

// Housekeeping's step: a share settled a day ago is still known; a
// millisecond later it is gone, with no event, and its answers are unknown.
TEST(ShareStatus, ForgettingTable) {
    // 24 times 60 times 60 times 1000 milliseconds. The limit itself still counts as known, and
    // only a share that is older is forgotten.
    constexpr std::uint64_t day = 86'400'000;
    struct Case {
        std::string what;
        std::int64_t after_settling;
        bool forgotten;
    };
    // In the last row now lies 5 seconds before the settling. Times are unsigned, so a plain now
    // minus settled would wrap to a huge age and the share would be forgotten at once.
    const std::vector<Case> cases{
        {"exactly a day", static_cast<std::int64_t>(day), false},
        {"a day and a millisecond", static_cast<std::int64_t>(day) + 1, true},
        {"the clock went back", -5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OfferLab lab;
        offer_uploaded(lab, share_1, {"pc-a"});
        lab.files_status("pc-a", share_1, FileStatus::delivered);
        const auto settled = lab.share(share_1)->settled_at;
        ASSERT_TRUE(settled);
        drain_shares(*lab.events);
        // Something left behind in the folder's place is removed with it.
        std::filesystem::create_directories(lab.folder(share_1) / "left");

        HousekeepingState state{lab.hub->now_ms()};
        // The sum of an unsigned time and -5000 wraps around to the right value, 5000 below the
        // settling time, so one expression serves all three rows.
        lab.clock->set_ms(*settled + c.after_settling);
        housekeeping_tick(*lab.hub, state);
        EXPECT_EQ(!lab.share(share_1).has_value(), c.forgotten);
        // The folder goes together with the record. While the share is known the leftover stays
        // where it is, even though the share has long settled.
        EXPECT_EQ(std::filesystem::exists(lab.folder(share_1)), !c.forgotten);
        EXPECT_TRUE(drain_shares(*lab.events).empty());
        if (!c.forgotten) continue;
        CapturedStdout out;
        log::init_logging(log::parse_filter("debug"));
        lab.files_status("pc-a", share_1, FileStatus::delivered);
        const auto logged = out.text();
        out.restore();
        EXPECT_NE(logged.find("answer for an unknown share ignored"), std::string::npos) << logged;
        // Forgotten, its id may be offered again, and the new share's views
        // reach the consoles: the old share's last view went with it.
        EXPECT_EQ(lab.offer(share_1, offers(1), {"pc-a"}), std::nullopt);
        const auto again = drain_shares(*lab.events);
        ASSERT_EQ(again.size(), 1u);
        // The new share has one file of one byte that nobody has sent yet. If this were true, the
        // consoles would be looking at the old share under the same id.
        EXPECT_FALSE(again[0].share.uploaded);
    }
}

}  // namespace
}  // namespace kiv::hub
