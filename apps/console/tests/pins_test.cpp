/*
 * Checks the record of labs this computer trusts, from its JSON text to the decisions made with
 * it. The first tests cover the text and its way to disk and back through the config folder,
 * including damaged files and failed writes, which must give an exact reason and leave existing
 * content alone. The later ones work on pins in memory: pin_lookup and check_pins judge a lab by
 * its digest and address, and remember_lab changes the pins so that an address belongs to the lab
 * last reached there.
 */
#include <kiv/console/pins.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <kiv/security/fingerprint.hpp>

namespace kiv::console {
namespace {

namespace fs = std::filesystem;

// The three digests are in byte order, a before b before c, which is also their order in the pins.
// The tests of "first lab at the address" rely on it.
const std::string lab_a = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string lab_b = "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1";
const std::string lab_c = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
// The line ends are carriage return and line feed, so a round trip that changed them would show.
const std::string pem_a = "-----BEGIN CERTIFICATE-----\r\nMIIBazCCARGgAwIBAgIU\r\n-----END CERTIFICATE-----\r\n";
const std::string pem_b = "-----BEGIN CERTIFICATE-----\r\nMIIBbzCCARWgAwIBAgIU\r\n-----END CERTIFICATE-----\r\n";

// The fingerprint is derived from the digest, so the two always agree. Tests in which the
// certificate does not matter leave it at "pem".
bridge::ProbedLab probed(const std::string& digest, const std::string& pem = "pem") {
    return {pem, digest, security::short_fingerprint(digest)};
}

// A file that cannot be opened gives an empty string and no error, so callers expecting content
// must rule that out themselves.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A new folder for each test, removed with its contents at the end. mkdtemp writes the final name
// over the X characters, which is why it needs a buffer that can be changed.
struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "kiv-pins-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
};

// The map moves into the lookup, which can therefore be used after the caller's map is gone. Names
// not in it are unset, unlike names with an empty value.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(PinsFile, ExactLayout) {
    Pins pins;
    // Inserted out of order: the file lists keys in byte order.
    pins.labs[lab_b] = {pem_b, ""};
    pins.labs[lab_a] = {pem_a, "192.168.1.10:7400"};
    const std::string golden = read(fs::path(KIV_CONSOLE_SOURCE_DIR) / "tests/golden/console-pins.json");
    // read gives an empty string for a missing golden file; this stops with a clear failure before
    // the comparison.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(write_pins(pins), golden);
    // A failed read falls back to empty pins, which differ from the expected ones and so fail the
    // test.
    EXPECT_EQ(read_pins(golden).value_or(Pins{}), pins);

    EXPECT_EQ(write_pins(Pins{}), "{\n  \"labs\": {}\n}\n");
    // Here empty pins are the right result, so the fallback is a filled one: with Pins{} a failed
    // read would pass unnoticed.
    EXPECT_EQ(read_pins("{\n  \"labs\": {}\n}\n").value_or(Pins{{{"x", {}}}}), Pins{});
}

TEST(PinsFile, SavedAndLoadedThroughTheConfigFolder) {
    Folder home;
    const auto env = env_of({{"XDG_CONFIG_HOME", (home.path / "config").string()}});
    const fs::path expected = home.path / "config" / "talvek-kiv" / "console-pins.json";

    // Missing: no pins, the path, and nothing written.
    const auto none = load_pins(env);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->path, expected);
    EXPECT_TRUE(none->pins.labs.empty());
    // Not even the folder is made: loading leaves no trace on a computer that has no pins.
    EXPECT_FALSE(fs::exists(home.path / "config"));

    Pins pins;
    remember_lab(pins, "192.168.1.10:7400", probed(lab_a, pem_a));
    // The config folder does not exist yet, so saving has to create the folders on the way. The
    // path comes from the load before it.
    ASSERT_TRUE(save_pins(pins, none->path));
    const auto loaded = load_pins(env);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->pins, pins);
    EXPECT_EQ(read(expected), write_pins(pins));
}

// The expected details hold the path and the exact reason, with byte positions counted from 1. In
// {"labs":{}} x the object fills bytes 1 to 11 and a blank is byte 12, so the stray x is byte 13.
// For 1e400 the position is the number's last byte, 20. The nested row reaches its 128 levels with
// 127 arrays inside the outer object.
TEST(PinsFile, DamagedOrUnreadableFiles) {
    Folder home;
    const auto env = env_of({{"HOME", home.path.string()}});
    const fs::path path = home.path / ".config" / "talvek-kiv" / "console-pins.json";
    const std::string reading = "reading " + path.string() + ": ";
    struct Row {
        std::string name;
        std::string text;
        std::string reason;  // exact, or the start of the parser's message when ending in "…"
    };
    const std::vector<Row> rows = {
        {"empty file", "", "not valid JSON at byte…"},
        {"no labs", "{}", "missing member \"labs\""},
        {"labs twice", R"({"labs":{},"labs":{}})", "member labs given twice"},
        {"key twice inside a lab", R"({"labs":{"k":{"ca_pem":"a","ca_pem":"b","last_addr":""}}})",
         "member ca_pem given twice"},
        {"text after the value", R"({"labs":{}} x)", "not valid JSON at byte 13"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"labs\":{}}", "not valid JSON at byte 1"},
        {"nested 128 levels", R"({"labs":{},"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "nesting is 128 levels deep"},
        {"last_addr a number", R"({"labs":{"k":{"ca_pem":"a","last_addr":5}}})",
         "lab \"k\": member \"last_addr\" is not a string"},
        {"lab without ca_pem", R"({"labs":{"k":{"last_addr":""}}})", "lab \"k\": missing member \"ca_pem\""},
        {"lab not an object", R"({"labs":{"k":[]}})", "lab \"k\": not an object"},
        {"labs an array", R"({"labs":[]})", "member \"labs\" is not an object"},
        {"an array", R"([{"labs":{}}])", "the pins are not a JSON object"},
        {"a number too large", R"({"labs":{},"x":1e400})", "not valid JSON at byte 20"},
        {"not UTF-8", "{\"labs\":{\"\xc3\x28\":{}}}", "the text is not valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write(path, row.text);
        const auto loaded = load_pins(env);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().code, CommandCode::cannot_save);
        if (row.reason.ends_with("…")) {
            // The mark takes three bytes in UTF-8, so its length is measured and not taken as 1.
            const std::string start = reading + row.reason.substr(0, row.reason.size() - std::string("…").size());
            EXPECT_TRUE(loaded.error().detail.starts_with(start)) << loaded.error().detail;
        } else {
            EXPECT_EQ(loaded.error().detail, reading + row.reason);
        }
        // A damaged file is never rewritten by reading it.
        EXPECT_EQ(read(path), row.text);
    }

    // Unknown members are skipped at both levels.
    write(path, R"({"labs":{"k":{"ca_pem":"a","last_addr":"h:1","seen":3}},"version":2})");
    const auto loaded = load_pins(env);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().detail;
    // "seen" and "version" have no counterpart in PinnedLab or the path to it; the lab is read as
    // if they were absent.
    EXPECT_EQ(loaded->pins.labs.at("k"), (PinnedLab{"a", "h:1"}));

    // A folder where the file should be.
    fs::remove(path);
    // A folder now takes the place and name of the file, so the path exists but cannot be read as
    // text.
    fs::create_directories(path);
    const auto folder = load_pins(env);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().detail, reading + std::make_error_code(std::errc::is_a_directory).message());

    // A relative XDG_CONFIG_HOME is ignored and an empty HOME counts as none, so there is no path
    // to name and the detail lacks the usual "reading" prefix.
    const auto nowhere = load_pins(env_of({{"XDG_CONFIG_HOME", "relative/config"}, {"HOME", ""}}));
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error(), command_error(CommandCode::cannot_save, "no config folder"));
}

TEST(PinsFile, SaveFailures) {
    Folder home;
    // The folder cannot be made: the system's bare text.
    write(home.path / "config", "a file, not a folder");
    const auto no_folder = save_pins(Pins{}, home.path / "config" / "talvek-kiv" / "console-pins.json");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().full_text(), std::make_error_code(std::errc::not_a_directory).message());

    // The file cannot be replaced: "writing {path}: …", and no other file.
    const fs::path path = home.path / "talvek-kiv" / "console-pins.json";
    // The target is itself a folder with something in it, so no file can be put in its place,
    // while the folder around it can still be written to.
    fs::create_directories(path / "inside");
    const auto refused = save_pins(Pins{}, path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().full_text(),
              "writing " + path.string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path())) ++entries;
    // The one entry is the console-pins.json folder itself. A temporary file left behind by the
    // failed save would make it two.
    EXPECT_EQ(entries, 1u);
}

// XDG_CONFIG_HOME counts only when it is absolute; otherwise the answer is .config below HOME, and
// without a usable HOME there is none.
TEST(ConfigFolder, FromTheEnvironment) {
    const struct {
        std::string name;
        std::map<std::string, std::string> env;
        std::optional<fs::path> expected;
    } rows[] = {
        {"absolute XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/t"}}, fs::path("/cfg")},
        {"relative XDG_CONFIG_HOME is ignored", {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/t"}},
         fs::path("/home/t/.config")},
        {"empty XDG_CONFIG_HOME is ignored", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/t"}}, fs::path("/home/t/.config")},
        {"HOME alone", {{"HOME", "/home/t"}}, fs::path("/home/t/.config")},
        {"HOME unset", {}, std::nullopt},
        {"HOME empty", {{"HOME", ""}}, std::nullopt},
        {"HOME empty, XDG_CONFIG_HOME relative", {{"HOME", ""}, {"XDG_CONFIG_HOME", "cfg"}}, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(config_folder(env_of(row.env)), row.expected) << row.name;
    }
    EXPECT_EQ(pins_path(env_of({{"HOME", "/home/t"}})), fs::path("/home/t/.config/talvek-kiv/console-pins.json"));
}

// The two functions answer different questions about the same pins. pin_lookup says Pinned for a
// known digest wherever it answers, while check_pins also asks whose address it is. For lab_b at
// `here` both labs claim the address and lab_a sorts first, so the status is Pinned but the check
// is OtherLab with lab_a's fingerprint.
TEST(PinLookups, FirstLabInKeyOrderAtTheAddress) {
    const std::string here = "192.168.1.10:7400";
    const std::string elsewhere = "192.168.1.11:7400";
    Pins pins;
    pins.labs[lab_b] = {pem_b, here};
    pins.labs[lab_a] = {pem_a, here};  // hand-edited: the same address twice
    // An empty address means "not last reached anywhere". It must not match a question about an
    // empty address, or lab_c would be taken for the lab known there.
    pins.labs[lab_c] = {"pem", ""};

    using namespace pin_status;
    using namespace pin_check;
    const std::string fp_a = security::short_fingerprint(lab_a);
    const std::string fp_b = security::short_fingerprint(lab_b);
    // A digest that none of the pins has, so the result depends on the address alone.
    const std::string unknown = "1234567812345678123456781234567812345678123456781234567812345678";
    const struct {
        std::string name;
        std::string address;
        std::string digest;
        PinStatus status;
        PinCheck check;
    } rows[] = {
        {"pinned and first at the address", here, lab_a, Pinned{}, TrustedHere{}},
        {"pinned, but another lab comes first there", here, lab_b, Pinned{}, OtherLab{fp_a}},
        {"pinned, nobody last reached there", elsewhere, lab_b, Pinned{}, TrustedMoved{}},
        {"unpinned at a known address", here, unknown, Changed{fp_a}, NotPinned{}},
        {"unpinned at a new address", elsewhere, unknown, New{}, NotPinned{}},
        {"an empty address never matches", "", unknown, New{}, NotPinned{}},
        {"pinned lab with an empty address, asked at none", "", lab_c, Pinned{}, TrustedMoved{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pin_lookup(pins, row.address, row.digest), row.status);
        EXPECT_EQ(check_pins(pins, row.address, probed(row.digest)), row.check);
    }
}

// Follows one set of pins through two changes, with checks between them, so the order of the calls
// matters.
TEST(PinLookups, RememberingMovesTheAddress) {
    const std::string here = "192.168.1.10:7400";
    const std::string there = "192.168.1.11:7400";
    Pins pins;
    remember_lab(pins, here, probed(lab_a, pem_a));
    EXPECT_EQ(check_pins(pins, here, probed(lab_a)), PinCheck{pin_check::TrustedHere{}});

    // Lab A moves: trusted there, and remembered there.
    EXPECT_EQ(check_pins(pins, there, probed(lab_a)), PinCheck{pin_check::TrustedMoved{}});
    // check_pins only judges. The new address is in the pins after this call, and the same
    // question then gives TrustedHere.
    remember_lab(pins, there, probed(lab_a, pem_a));
    EXPECT_EQ(pins.labs.at(lab_a), (PinnedLab{pem_a, there}));
    EXPECT_EQ(check_pins(pins, there, probed(lab_a)), PinCheck{pin_check::TrustedHere{}});

    // Lab B at A's address: A stays pinned with no address.
    remember_lab(pins, there, probed(lab_b, pem_b));
    EXPECT_EQ(pins.labs.at(lab_a), (PinnedLab{pem_a, ""}));
    EXPECT_EQ(pins.labs.at(lab_b), (PinnedLab{pem_b, there}));
    // lab_c is not pinned, so the answer names the lab now remembered there. That is B; A has lost
    // the address and is no longer mentioned.
    EXPECT_EQ(pin_lookup(pins, there, lab_c), PinStatus{pin_status::Changed{security::short_fingerprint(lab_b)}});
    const std::string text = write_pins(pins);
    // B was remembered last but is still written after A, because the text follows the keys and
    // not the order of insertion.
    EXPECT_LT(text.find(lab_a), text.find(lab_b));
    EXPECT_EQ(read_pins(text).value_or(Pins{}), pins);
}

// White space is dropped, including the Unicode kinds, and ASCII letters are lowered before
// comparing. Two texts with nothing left, "" and " ", are therefore the same, so a caller cannot
// take "same" to mean that a fingerprint was given.
TEST(PinLookups, SameFingerprint) {
    // Some literals are split after an escape because \x takes in as many hex digits as follow:
    // unsplit, the c and d of "cd34" would become part of the escape.
    const struct {
        std::string a, b;
        bool same;
    } rows[] = {
        {"AB12 cd34", "ab12cd34", true},
        {"ab12", "ab13", false},
        {"ab12\xc2\xa0" "cd34", "ab12cd34", true},          // U+00A0 inside
        {"\xe3\x80\x80" "ab12\tcd34\n", "AB12CD34", true},  // U+3000, tab, line feed
        {"ab12\xe2\x80\x8b" "cd34", "ab12cd34", false},     // U+200B is not white space
        {"\xc3\x89", "\xc3\xa9", false},                    // only ASCII is lowered
        {"", " ", true},
    };
    for (const auto& row : rows) EXPECT_EQ(same_fingerprint(row.a, row.b), row.same) << row.a << " / " << row.b;
}

}  // namespace
}  // namespace kiv::console
