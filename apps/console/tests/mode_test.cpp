/*
 * Checks how the app decides between running its own hub and linking to one elsewhere, from
 * environment variables and the text of remote-lab.json. choose_mode gets its inputs as plain
 * values plus a callback for the file, so the tables need neither a real environment nor a disk.
 * The later tests cover the step before it: how folders, bind address and hub are read from
 * variables, and how text that is not valid UTF-8 is treated as not set.
 */
#include <gtest/gtest.h>

#include <kiv/console/environment.hpp>
#include <kiv/console/mode.hpp>

#include "utf8_cases.hpp"

namespace kiv::console {
namespace {

// What remote mode listens on when the bind text is not an IP address with a port, as with
// "localhost:7400" or "garbage".
const SocketAddress default_bridge{false, "127.0.0.1", 7400};

// A file that is damaged or has an unexpected shape leads to local mode without an error. An
// address without a port gets 7400, so the empty variable, which still counts as set, becomes
// ":7400".
TEST(ChooseMode, FollowsEnvironmentThenFile) {
    const std::filesystem::path data = "/data/org.talvekkiv.console";
    const struct {
        std::string name;
        std::optional<std::string> remote_hub;
        std::optional<std::string> file;  // "remote-lab.json", none when missing
        bool has_data_folder;
        std::string hub_bind;
        Mode expected;
    } cases[] = {
        {"variable wins over the file", "10.0.0.5", R"({"hub":"10.0.0.9"})", true, "127.0.0.1:7400",
         RemoteMode{"10.0.0.5:7400", default_bridge}},
        {"empty variable is remote mode", "", std::nullopt, true, "127.0.0.1:7400",
         RemoteMode{":7400", default_bridge}},
        {"object with another member", std::nullopt, R"( {"hub":"10.0.0.5","note":[1,{"a":2}]} )", true,
         "127.0.0.1:7400", RemoteMode{"10.0.0.5:7400", default_bridge}},
        {"array of one string", std::nullopt, R"(["10.0.0.5:7500"])", true, "127.0.0.1:7400",
         RemoteMode{"10.0.0.5:7500", default_bridge}},
        {"hub is a number", std::nullopt, R"({"hub":7400})", true, "", LocalMode{data / "hub"}},
        {"empty object", std::nullopt, "{}", true, "", LocalMode{data / "hub"}},
        {"empty array", std::nullopt, "[]", true, "", LocalMode{data / "hub"}},
        {"array of two", std::nullopt, R"(["a","b"])", true, "", LocalMode{data / "hub"}},
        {"hub twice", std::nullopt, R"({"hub":"a","hub":"b"})", true, "", LocalMode{data / "hub"}},
        {"other member twice", std::nullopt, R"({"hub":"a","x":1,"x":2})", true, "", LocalMode{data / "hub"}},
        {"text after the object", std::nullopt, R"({"hub":"a"} x)", true, "", LocalMode{data / "hub"}},
        {"a bare string", std::nullopt, R"("10.0.0.5")", true, "", LocalMode{data / "hub"}},
        {"not UTF-8", std::nullopt, "{\"hub\":\"\xff\"}", true, "", LocalMode{data / "hub"}},
        {"file missing", std::nullopt, std::nullopt, true, "", LocalMode{data / "hub"}},
        {"no data folder", std::nullopt, R"({"hub":"10.0.0.5"})", false, "", LocalMode{std::nullopt}},
        {"host name bind gives the default", "10.0.0.5", std::nullopt, true, "localhost:7400",
         RemoteMode{"10.0.0.5:7400", default_bridge}},
        {"garbage bind gives the default", "10.0.0.5", std::nullopt, true, "garbage",
         RemoteMode{"10.0.0.5:7400", default_bridge}},
        {"IPv6 bind", "10.0.0.5", std::nullopt, true, "[::1]:7500",
         RemoteMode{"10.0.0.5:7400", SocketAddress{true, "::1", 7500}}},
        {"IPv4 bind", "10.0.0.5", std::nullopt, true, "127.0.0.1:7410",
         RemoteMode{"10.0.0.5:7400", SocketAddress{false, "127.0.0.1", 7410}}},
    };
    for (const auto& c : cases) {
        int reads = 0;
        ModeInputs inputs;
        inputs.remote_hub = c.remote_hub;
        if (c.has_data_folder) inputs.data_folder = data;
        inputs.hub_bind = c.hub_bind;
        // Counts its calls, so that the test sees not just the result but whether the file was
        // asked for.
        inputs.read_remote_lab = [&] {
            ++reads;
            return c.file;
        };
        EXPECT_EQ(choose_mode(inputs), c.expected) << c.name;
        // The file is read only when the environment does not decide.
        EXPECT_EQ(reads, !c.remote_hub && c.has_data_folder ? 1 : 0) << c.name;
    }
}

TEST(AppFolders, ReadsVariablesAndFolders) {
    using Vars = std::map<std::string, std::string>;
    // The returned lookup holds its own copy of the variables and does not depend on the row it
    // came from.
    const auto lookup = [](Vars vars) -> EnvLookup {
        return [vars](const char* name) -> std::optional<std::string> {
            const auto found = vars.find(name);
            if (found == vars.end()) return std::nullopt;
            return found->second;
        };
    };
    const struct {
        Vars vars;
        std::optional<std::filesystem::path> data_folder;
        std::string hub_bind;
        std::optional<std::string> remote_hub;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/org.talvekkiv.console", "127.0.0.1:7400", std::nullopt},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/org.talvekkiv.console", "127.0.0.1:7400",
         std::nullopt},
        {{}, std::nullopt, "127.0.0.1:7400", std::nullopt},
        {{{"KIV_HUB_BIND", ""}, {"KIV_REMOTE_HUB", ""}}, std::nullopt, "", ""},
        {{{"KIV_HUB_BIND", "0.0.0.0:7400"}}, std::nullopt, "0.0.0.0:7400", std::nullopt},
        {{{"KIV_HUB_BIND", "1.2.3.4:\xc0\x80"}, {"KIV_REMOTE_HUB", "lab\xff"}}, std::nullopt, "127.0.0.1:7400",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto env = lookup(c.vars);
        EXPECT_EQ(app_data_folder(env), c.data_folder);
        EXPECT_EQ(hub_bind_address(env), c.hub_bind);
        EXPECT_EQ(env_text(env, "KIV_REMOTE_HUB"), c.remote_hub);
    }
}

TEST(EnvText, TellsValidFromBroken) {
    // The last three broken texts are a sequence cut short, a code point above U+10FFFF (f4 90 80
    // 80 would be U+110000) and a continuation byte with no lead byte.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},           {"plain", true},        {"\u00e9\u0eb2\U0001F600", true},
        {"\xff", false},      {"\xc0\x80", false},    {"\xed\xa0\x80", false},  // overlong, surrogate
        {"\xe2\x82", false},  {"\xf4\x90\x80\x80", false}, {"a\x80", false},
    };
    // The text is printed escaped, since some rows are not valid UTF-8.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    for (const auto& c : kiv::tables::utf8_cases()) {
        // Answers with the same text whatever name is asked for; the name below plays no part in
        // the result.
        const EnvLookup env = [&c](const char*) -> std::optional<std::string> { return c.text; };
        EXPECT_EQ(env_text(env, "KIV_HUB_BIND").has_value(), c.valid) << c.what;
    }
}

}  // namespace
}  // namespace kiv::console
