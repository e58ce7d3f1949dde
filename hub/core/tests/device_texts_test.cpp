/*
 * Tests DeviceTexts, which keeps the JSON text of each PC's view so that unchanged views need not
 * be written again. One test compares the event and snapshot texts built from kept pieces with the
 * protocol's own serializer. The others compare the returned pointers: the same pointer means that
 * the kept text was reused, a different one that it was written anew. Both rely on varied_views,
 * whose order the tests index into.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kiv/hub/core/device_texts.hpp"
#include "kiv/protocol/console_event.hpp"

namespace kiv::hub {
namespace {

using protocol::ConsoleEvent;
using protocol::DeviceView;

// A view with just the plain members set, so its optionals keep their defaults.
DeviceView view_of(const std::string& id) {
    DeviceView view;
    view.id = id;
    view.hostname = "LAB-" + id;
    view.os = "Debian 12";
    view.agent_version = "0.1.10";
    view.mem_total_mb = 8192;
    return view;
}

// Views that exercise every kind of member: absent and present optionals,
// text that needs escaping, a load that is not a finite number, lists.
std::vector<DeviceView> varied_views() {
    std::vector<DeviceView> views;
    views.push_back(view_of("pc-001"));
    auto busy = view_of("pc-002");
    busy.name = "Front \"left\" \xC3\xA9";
    busy.presence = protocol::Presence::online;
    busy.user = "ada";
    busy.app = "Firefox\n";
    busy.locked = true;
    busy.hand = protocol::HandRaise{"help\\me", 1700000000000};
    busy.cpu_percent = 12.5F;
    busy.mem_used_mb = 2048;
    busy.student_app = true;
    busy.last_seen = 1700000000123;
    busy.power = protocol::PowerPending{protocol::PowerAction::shutdown, 1700000060000};
    busy.internet_off = true;
    busy.blocked = {"example.com", "video.example"};
    busy.can_control = true;
    busy.controlled_by = "Ada (admin)";
    busy.user_admin = true;
    views.push_back(busy);
    auto broken = view_of("pc-003");
    // NaN is unequal to itself, so this view never matches its kept copy. The next line adds bytes
    // that are not valid UTF-8.
    broken.cpu_percent = std::nanf("");
    broken.hostname = "bad \xFF utf-8";
    views.push_back(broken);
    return views;
}

TEST(DeviceTexts, EventTextsAreTheProtocolsOwn) {
    DeviceTexts texts;
    const auto views = varied_views();
    for (const auto& view : views) {
        SCOPED_TRACE(view.id);
        EXPECT_EQ(device_event_text(texts, view), protocol::serialize_console_event({ConsoleEvent::Device{view}}));
        // Again, now from the kept text.
        EXPECT_EQ(device_event_text(texts, view), protocol::serialize_console_event({ConsoleEvent::Device{view}}));
    }
    // Counts of 0, 1 and 3 cover the empty list, a list without separators and one with them.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, views.size()}) {
        SCOPED_TRACE(count);
        const std::vector<DeviceView> some(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(count));
        EXPECT_EQ(snapshot_text(texts, some), protocol::serialize_console_event({ConsoleEvent::Snapshot{some}}));
    }
}

TEST(DeviceTexts, OnlyAChangedViewIsWrittenAgain) {
    DeviceTexts texts;
    auto views = varied_views();
    const auto first = texts.texts_of_all(views);
    ASSERT_EQ(first.size(), views.size());
    EXPECT_EQ(texts.text_of(views[1]), first[1]);

    // The id stays the same, so it is the changed content that must cause the rewrite.
    views[1].cpu_percent = 99;
    const auto second = texts.texts_of_all(views);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_NE(second[1], first[1]);
    // The star compares the words of the text, where the checks above compare pointers.
    EXPECT_EQ(*second[1], protocol::write_json(views[1]));
    EXPECT_EQ(texts.text_of(views[1]), second[1]);
    // A load that is not a number never equals itself: written each time,
    // and still right.
    EXPECT_NE(second[2], first[2]);
    EXPECT_EQ(*second[2], protocol::write_json(views[2]));
}

TEST(DeviceTexts, PcsNoLongerInTheLabAreForgotten) {
    DeviceTexts texts;
    const auto views = varied_views();
    const auto all = texts.texts_of_all(views);
    const std::vector<DeviceView> left{views[0]};
    // The list passed here is taken as the whole lab, so PCs missing from it are dropped. Asking
    // for a single text with text_of drops nobody.
    const auto after = texts.texts_of_all(left);
    EXPECT_EQ(after[0], all[0]);
    // pc-002 was dropped from the kept texts, so its text is written anew.
    const auto again = texts.text_of(views[1]);
    // The old text is still held in all, so the new one cannot sit at the same address by chance.
    EXPECT_NE(again, all[1]);
    EXPECT_EQ(*again, *all[1]);
}

}  // namespace
}  // namespace kiv::hub
