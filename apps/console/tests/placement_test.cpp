/*
 * Checks how a window placement is stored and when a stored one can be used again. Parsing and
 * serialising are tested on text alone, with a round trip that ties the two together. Writing is
 * tested in a real temporary folder, where a hook makes one step at a time fail and the earlier
 * file has to survive. The monitor tests feed tables of sizes to fitting_monitor and
 * needs_maximize, with rows just inside and just outside each limit.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <kiv/console/placement.hpp>

namespace kiv::console {
namespace {

TEST(WindowJson, ReadsStrictlyAndWritesCompactly) {
    const Placement normal{120, 80, 1440, 900, false};
    // Each text is paired with the placement it must give, or nullopt for a refusal. Key order and
    // unknown keys make no difference, and a bare array of exactly five values is read as x, y,
    // width, height, maximized. Numbers must be written as integers, so 1440.0 and 1.44e3 are
    // refused though both equal 1440. x is signed and width unsigned, both 32-bit: 2147483648 is
    // one too many for x, 4294967296 for width. A repeated key is refused even if its value is the
    // same or the key is unknown.
    const struct {
        std::string text;
        std::optional<Placement> read;
    } cases[] = {
        {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":false})", normal},
        {" \t\r\n{\"maximized\":true,\"height\":900,\"width\":1440,\"y\":80,\"x\":120}\n ",
         Placement{120, 80, 1440, 900, true}},
        {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":false,"extra":{"a":[1]}})", normal},
        {R"([120,80,1440,900,false])", normal},
        {R"({"x":-2147483648,"y":2147483647,"width":4294967295,"height":0,"maximized":false})",
         Placement{INT32_MIN, INT32_MAX, UINT32_MAX, 0, false}},
        {R"({"x":120,"y":80,"width":1440.0,"height":900,"maximized":false})", std::nullopt},
        {R"({"x":120,"y":80,"width":1.44e3,"height":900,"maximized":false})", std::nullopt},
        {R"({"x":120,"y":80,"width":1440,"height":900})", std::nullopt},
        {R"({"x":120,"x":120,"y":80,"width":1440,"height":900,"maximized":false})", std::nullopt},
        {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":false,"e":1,"e":2})", std::nullopt},
        {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":false} {})", std::nullopt},
        {R"({"x":120,"y":80,"width":-1440,"height":900,"maximized":false})", std::nullopt},
        {R"({"x":2147483648,"y":80,"width":1440,"height":900,"maximized":false})", std::nullopt},
        {R"({"x":120,"y":80,"width":4294967296,"height":900,"maximized":false})", std::nullopt},
        {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":0})", std::nullopt},
        {R"({"x":"120","y":80,"width":1440,"height":900,"maximized":false})", std::nullopt},
        {R"([120,80,1440,900,false,1])", std::nullopt},
        {R"([120,80,1440,900])", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"{\"x\":120,\"y\":80,\"width\":1440,\"height\":900,\"maximized\":false,\"n\":\"\xff\"}", std::nullopt},
        {"\v{\"x\":120,\"y\":80,\"width\":1440,\"height\":900,\"maximized\":false}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_placement(c.text), c.read) << c.text;

    // Compared as exact text, so the key order and the lack of spaces are part of what is
    // promised.
    EXPECT_EQ(serialize_placement(normal), R"({"x":120,"y":80,"width":1440,"height":900,"maximized":false})");
    // INT32_MIN and UINT32_MAX are the ends of their ranges, so the round trip would expose a
    // narrower or wrongly signed type in either direction.
    const Placement edge{INT32_MIN, -5, UINT32_MAX, 1, true};
    EXPECT_EQ(parse_placement(serialize_placement(edge)), edge);
}

// "window.json" is replaced whole, owner only, or not at all: a write that
// fails at any step leaves the placement saved before and no stray file.
TEST(WindowJson, IsReplacedAtomicallyAndOwnerOnly) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string.
    std::string pattern = (fs::temp_directory_path() / "kiv-window-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    const fs::path file = folder / "app" / "window.json";
    // Opens the path afresh on each call, so after a rename it shows whichever file now has the
    // name.
    const auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    const Placement first{120, 80, 1440, 900, false};
    // With a umask of 0 nothing is masked away, so the mode checked below is the one
    // write_placement asked for. Under a umask of 077 even a file created with 0666 would end up
    // as 0600.
    const mode_t before = ::umask(0);
    ASSERT_TRUE(write_placement(file, first)) << "the folder is made first";
    ::umask(before);
    EXPECT_EQ(read(), serialize_placement(first));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const char* step : {"create", "write", "sync", "rename"}) {
        SCOPED_TRACE(step);
        detail::AtomicWriteHooks hooks;
        // Called with the name of the step about to run; a non-empty error code makes that step
        // fail, and the default error_code lets the others go ahead.
        hooks.fail_step = [step](std::string_view now) {
            return now == step ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
        };
        // This placement differs from the first in every field but y's neighbours would show too:
        // any part of it reaching the file changes the text compared next.
        EXPECT_FALSE(write_placement(file, Placement{0, 0, 800, 600, true}, hooks));
        EXPECT_EQ(read(), serialize_placement(first));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        // The whole listing must be this one name, so a temporary file left beside it fails the
        // test.
        EXPECT_EQ(names, std::vector<std::string>{"window.json"});
    }
    fs::remove_all(folder);
}

TEST(WindowFit, NeedsTheTitleBarAndTheMiddleOnOneMonitor) {
    const Monitor left{0, 0, 1920, 1080};
    const Monitor right{1920, 0, 1280, 1024};
    const FrameSize frame{10, 37};
    // The outer size is the saved size plus the frame, and may exceed the monitor by 24: 1934 + 10
    // = 1944 = 1920 + 24 fits, one more does not. The point 8 below the top edge must lie on the
    // monitor, bottom excluded: -8 gives 0 and fits, 1072 gives 1080 and does not. The middle
    // counts the frame too: -500 + (980 + 10) / 2 = -5 is off, -500 + (990 + 10) / 2 = 0 is on.
    // The result is an index into monitors.
    const struct {
        std::string name;
        Placement saved;
        FrameSize frame;
        std::vector<Monitor> monitors;
        std::optional<std::size_t> fits_on;
    } cases[] = {
        {"plain fit", {100, 100, 1440, 900, false}, frame, {left}, 0},
        {"outer width +24 fits", {0, 0, 1920 + 24 - 10, 900, false}, frame, {left}, 0},
        {"outer width +25 does not", {0, 0, 1920 + 25 - 10, 900, false}, frame, {left}, std::nullopt},
        {"outer height +24 fits", {0, 0, 1440, 1080 + 24 - 37, false}, frame, {left}, 0},
        {"outer height +25 does not", {0, 0, 1440, 1080 + 25 - 37, false}, frame, {left}, std::nullopt},
        {"y+8 above every monitor", {100, -9, 800, 600, false}, frame, {left, right}, std::nullopt},
        {"y+8 just on the monitor", {100, -8, 800, 600, false}, frame, {left, right}, 0},
        {"y+8 below the bottom", {100, 1072, 800, 600, false}, frame, {left}, std::nullopt},
        {"middle off to the left", {-500, 100, 980, 600, false}, frame, {left}, std::nullopt},
        {"middle just on", {-500, 100, 990, 600, false}, frame, {left}, 0},
        {"second monitor", {2000, 50, 1000, 800, false}, frame, {left, right}, 1},
        {"second monitor unplugged", {2000, 50, 1000, 800, false}, frame, {left}, std::nullopt},
        {"first that fits wins", {100, 100, 800, 600, false}, {0, 0}, {left, left}, 0},
        {"huge values do not overflow", {INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX, false}, frame, {left},
         std::nullopt},
        {"huge width on a wide monitor", {INT32_MIN, 0, UINT32_MAX, 100, false}, {0, 0},
         {Monitor{INT32_MIN, 0, 5'000'000'000, 1000}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(fitting_monitor(c.saved, c.frame, c.monitors), c.fits_on) << c.name;
}

TEST(WindowFit, MaximizesAWindowTooLargeForItsMonitor) {
    // The same allowance of 24 applies here, without a frame: 1366 + 24 = 1390 and 768 + 24 = 792
    // are still left alone. One more in either direction is enough to maximize.
    const struct {
        std::int64_t width, height;
        Monitor monitor;
        bool maximize;
    } cases[] = {
        {1440, 900, {0, 0, 1366, 768}, true},
        {1440, 900, {0, 0, 1920, 1080}, false},
        {1390, 792, {0, 0, 1366, 768}, false},
        {1391, 792, {0, 0, 1366, 768}, true},
        {1390, 793, {0, 0, 1366, 768}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_maximize(c.width, c.height, c.monitor), c.maximize);
}

}  // namespace
}  // namespace kiv::console
