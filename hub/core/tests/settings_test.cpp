/*
 * Pins the JSON text in which the hub keeps its settings, and the table operations that store such
 * text. Readers return no value for text they refuse, and accept both an object form and a
 * positional array form; writers produce only the object form, with fixed key order. The last test
 * works on a real store and separates a setting that is absent from one that is empty and from a
 * table that cannot be read.
 */
#include "kiv/hub/core/settings.hpp"

#include <gtest/gtest.h>

namespace kiv::hub {
namespace {

using protocol::Placement;
using protocol::Room;
using protocol::Seat;

TEST(HubSettings, RoomReader) {
    struct Case {
        std::string text;
        // No value means the whole text is refused; a reader never returns the part it understood.
        std::optional<Room> expected;
    };
    // Rows must be an integer literal from 0 to 255: 255 passes, while 256, -1, 3.0 and 3e0 are
    // refused. A room or a seat may also be an array with its fields in order, so
    // [2,2,[["pc-1",[0,1]]]] is a 2 by 2 room with pc-1 at row 0, column 1.
    const std::vector<Case> cases{
        {R"j({"rows":3,"cols":4,"seats":[],"colour":"blue"})j", Room{3, 4, {}}},  // unknown key ignored
        {R"j({"rows":3,"cols":4})j", std::nullopt},                              // seats missing
        {R"j([2,2,[["pc-1",[0,1]]]])j", Room{2, 2, {Placement{"pc-1", Seat{0, 1}}}}},
        {R"j({"rows":2,"cols":2,"seats":[{"device_id":"a","seat":{"row":1,"col":0}}]})j",
         Room{2, 2, {Placement{"a", Seat{1, 0}}}}},
        {R"j({"rows":3.0,"cols":4,"seats":[]})j", std::nullopt},  // a fraction is no integer
        {R"j({"rows":3e0,"cols":4,"seats":[]})j", std::nullopt},
        {R"j({"rows":-1,"cols":4,"seats":[]})j", std::nullopt},
        {R"j({"rows":256,"cols":4,"seats":[]})j", std::nullopt},
        {R"j({"rows":255,"cols":0,"seats":[]})j", Room{255, 0, {}}},
        {R"j({"rows":3,"rows":3,"cols":4,"seats":[]})j", std::nullopt},  // a member given twice
        {R"j({"rows":3,"cols":4,"seats":[]} x)j", std::nullopt},         // trailing content
        {R"j( {"rows":3,"cols":4,"seats":[]} )j", Room{3, 4, {}}},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {R"j({"rows":"3","cols":4,"seats":[]})j", std::nullopt},
        {R"j({"rows":3,"cols":4,"seats":[{"device_id":"a","seat":{"row":1}}]})j", std::nullopt},
        {"{\"rows\":3,\"cols\":4,\"seats\":[{\"device_id\":\"p\xff\",\"seat\":[0,0]}]}",
         Room{3, 4, {Placement{"p\xef\xbf\xbd", Seat{0, 0}}}}},  // invalid UTF-8 replaced
    };
    for (const auto& c : cases) EXPECT_EQ(read_room(c.text), c.expected) << c.text;
}

TEST(HubSettings, LockAndWebReaders) {
    struct LockCase {
        std::string text;
        std::optional<LockMap> expected;
    };
    // One entry has four spellings: a string is the message, null is no message, an object may
    // leave out either field, and an array holds the message and then optionally the blank flag.
    // An array of none or of three items is refused. An empty object is a valid, empty map, which
    // differs from refused text.
    const std::vector<LockCase> locks{
        {R"j({"a":"Eyes up","b":null,"c":{"blank":true}})j",
         LockMap{{"a", {"Eyes up", false}}, {"b", {std::nullopt, false}}, {"c", {std::nullopt, true}}}},
        {R"j({"a":5})j", std::nullopt},
        {R"j({"a":["hi"],"b":["hi",true],"c":[null,false]})j",
         LockMap{{"a", {"hi", false}}, {"b", {"hi", true}}, {"c", {std::nullopt, false}}}},
        {R"j({"a":[]})j", std::nullopt},
        {R"j({"a":["x",true,1]})j", std::nullopt},
        {R"j({"a":{"message":1}})j", std::nullopt},
        {R"j({"a":{"message":"m","message":"n"}})j", std::nullopt},
        {R"j(["a"])j", std::nullopt},
        {R"j({})j", LockMap{}},
    };
    for (const auto& c : locks) EXPECT_EQ(read_locks(c.text), c.expected) << c.text;

    struct WebCase {
        std::string text;
        std::optional<WebMap> expected;
    };
    // Both fields are optional here, in the array form too, so an empty array means the defaults,
    // whereas the lock reader refuses one. A third item or a blocked entry that is not a string
    // still refuses the text.
    const std::vector<WebCase> web{
        {R"j({"pc":{}})j", WebMap{{"pc", WebWanted{}}}},
        {R"j({"pc":{"internet_off":true,"blocked":["a.example"]}})j", WebMap{{"pc", WebWanted{true, {"a.example"}}}}},
        {R"j({"pc":[]})j", WebMap{{"pc", WebWanted{}}}},
        {R"j({"pc":[true]})j", WebMap{{"pc", WebWanted{true, {}}}}},
        {R"j({"pc":[false,["x"]]})j", WebMap{{"pc", WebWanted{false, {"x"}}}}},
        {R"j({"pc":[false,[],1]})j", std::nullopt},
        {R"j({"pc":{"blocked":[1]}})j", std::nullopt},
    };
    for (const auto& c : web) EXPECT_EQ(read_web(c.text), c.expected) << c.text;
}

TEST(HubSettings, ClassAndHardwareReaders) {
    // Shared by the object and array cases below, which must read as the same value.
    const ClassState maths{{"Maths", "Ada", 1000}, "Ada (admin)"};
    struct ClassCase {
        std::string text;
        std::optional<ClassState> expected;
    };
    // Unlike the lock and web fields, a class has no optional ones: leaving out since refuses the
    // text. Empty text and a JSON null both read as no class.
    const std::vector<ClassCase> classes{
        {"", std::nullopt},
        {R"j({"view":{"name":"Maths","by":"Ada","since":1000},"actor":"Ada (admin)"})j", maths},
        {R"j([["Maths","Ada",1000],"Ada (admin)"])j", maths},
        {R"j({"view":{"name":"Maths","by":"Ada"},"actor":"Ada (admin)"})j", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : classes) EXPECT_EQ(read_class(c.text), c.expected) << c.text;

    struct HwCase {
        std::string text;
        std::optional<protocol::Hardware> expected;
    };
    // Only serial may be left out, and a missing serial equals a null one. Space around the object
    // is allowed, but other text after it is not.
    const std::vector<HwCase> hardware{
        {R"j({"maker":"Dell","model":"OptiPlex","serial":null})j", protocol::Hardware{"Dell", "OptiPlex", std::nullopt}},
        {R"j({"maker":"Dell","model":"OptiPlex"})j", protocol::Hardware{"Dell", "OptiPlex", std::nullopt}},
        {R"j( {"maker":"Dell","model":"M","serial":"S1"} )j", protocol::Hardware{"Dell", "M", "S1"}},
        {R"j({"maker":"Dell","model":"M"}garbage)j", std::nullopt},
        {"not json", std::nullopt},
        {R"j({"maker":"Dell"})j", std::nullopt},
    };
    for (const auto& c : hardware) EXPECT_EQ(read_hardware_column(c.text), c.expected) << c.text;
}

TEST(HubSettings, StrictJsonLimitsNesting) {
    // The nesting limit lies somewhere between these two: 10 levels must parse and 100 must not,
    // although both texts are well formed.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string fine = std::string(10, '[') + std::string(10, ']');
    EXPECT_FALSE(parse_strict_json(deep));
    EXPECT_TRUE(parse_strict_json(fine));
    // These brackets are never closed, so the text is bad at any limit. The point is that the
    // reader returns at all, where unlimited recursion could exhaust the stack.
    EXPECT_FALSE(read_room(std::string(200000, '[')));
}

TEST(HubSettings, WritersKeepTheirKeyOrder) {
    struct Case {
        std::string written;
        std::string expected;
    };
    // Whole strings are compared, so a moved key, an added space or a null field left out would
    // fail. A missing serial or message is written as null.
    const std::vector<Case> cases{
        {write_room(Room{5, 6, {Placement{"pc-1", Seat{0, 2}}}}),
         R"j({"rows":5,"cols":6,"seats":[{"device_id":"pc-1","seat":{"row":0,"col":2}}]})j"},
        {write_class(ClassState{{"Maths", "Ada", 7}, "Ada (admin)"}),
         R"j({"view":{"name":"Maths","by":"Ada","since":7},"actor":"Ada (admin)"})j"},
        {write_hardware(protocol::Hardware{"Dell", "M", std::nullopt}), R"j({"maker":"Dell","model":"M","serial":null})j"},
        {write_locks(LockMap{{"a", {std::nullopt, true}}, {"b", {"m", false}}}),
         R"j({"a":{"message":null,"blank":true},"b":{"message":"m","blank":false}})j"},
        {write_web(WebMap{{"a", {true, {"x.example"}}}}), R"j({"a":{"internet_off":true,"blocked":["x.example"]}})j"},
        {write_locks(LockMap{}), "{}"},
        {write_web(WebMap{}), "{}"},
        // An id is escaped as any JSON text, a broken byte replaced.
        {write_locks(LockMap{{"q\"\xff", {std::nullopt, false}}}),
         "{\"q\\\"\xef\xbf\xbd\":{\"message\":null,\"blank\":false}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
    // Each writer's output reads back as the same value.
    const Room room{2, 3, {Placement{"a", Seat{1, 2}}}};
    // Equality with the original shows that reader and writer agree on field names and on the row
    // and column order of a seat.
    EXPECT_EQ(read_room(write_room(room)), room);
    const LockMap locks{{"a", {"m", true}}};
    EXPECT_EQ(read_locks(write_locks(locks)), locks);
}

TEST(HubSettings, TableOperations) {
    // No data folder is given, so the test leaves no files to clean up.
    auto store = open_hub_store(std::nullopt);
    ASSERT_TRUE(store);
    auto& s = **store;
    // The result has two layers: the outer one says whether the query worked, the inner one
    // whether the key exists. Here the query works and finds nothing.
    EXPECT_EQ(*read_setting(s, "room"), std::nullopt);
    ASSERT_TRUE(put_setting(s, "lab_name", ""));
    EXPECT_EQ(*read_setting(s, "lab_name"), std::optional<std::string>(""));
    EXPECT_EQ(get_setting(s, "lab_name"), std::nullopt);  // empty counts as none
    ASSERT_TRUE(put_setting(s, "lab_name", "Room 4"));
    EXPECT_EQ(get_setting(s, "lab_name"), std::optional<std::string>("Room 4"));

    struct Case {
        std::optional<std::string> stored;
        bool enabled;
    };
    // Reports are on unless the stored text is exactly "off"; another case or a leading space
    // leaves them on. The absent case must come first, because later ones store a value that is
    // never removed.
    const std::vector<Case> cases{{std::nullopt, true}, {"off", false}, {"OFF", true}, {"on", true}, {" off", true}};
    for (const auto& c : cases) {
        if (c.stored) ASSERT_TRUE(put_setting(s, "usage_reports", *c.stored));
        EXPECT_EQ(usage_reports_enabled(s), c.enabled) << c.stored.value_or("(absent)");
    }
    {
        // The block releases the store lock before the calls below, which reach the store
        // themselves.
        auto lock = s.lock();
        ASSERT_TRUE(lock->exec("DROP TABLE settings"));
    }
    // With the table gone, read_setting and put_setting report the failure, while get_setting
    // folds it into the same empty answer as a missing key.
    EXPECT_FALSE(read_setting(s, "room"));
    EXPECT_FALSE(put_setting(s, "room", "x"));
    EXPECT_EQ(get_setting(s, "room"), std::nullopt);
}

}  // namespace
}  // namespace kiv::hub
