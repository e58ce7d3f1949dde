/*
 * Tests how a log filter is read and applied, how fields are escaped, and which lines reach
 * descriptor 1. The line tests put a pipe or a pseudo-terminal in place of descriptor 1, call
 * init_logging while it is there, log, and read back what arrived. Logging is set up for the whole
 * process, so they call init_logging again once descriptor 1 is restored.
 */
#include "kiv/common/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "utf8_cases.hpp"

namespace kiv::log {
namespace {

TEST(LogFilter, ParseTable) {
    const Filter info{{Directive{"", Level::info}}};
    struct Case {
        std::optional<std::string> value;
        Filter expected;
    };
    // Unset and empty differ: unset gives info, while an empty value or bare commas give no
    // directives at all, which turns logging off.
    const std::vector<Case> cases{
        {std::nullopt, info},
        {"", Filter{}},
        {" , ,", Filter{}},
        {"debug", Filter{{Directive{"", Level::debug}}}},
        {"DEBUG", Filter{{Directive{"", Level::debug}}}},
        {"info,kiv_hub::audit=debug",
         Filter{{Directive{"", Level::info}, Directive{"kiv_hub::audit", Level::debug}}}},
        {" warn , kiv_hub = Trace ", Filter{{Directive{"", Level::warn}, Directive{"kiv_hub", Level::trace}}}},
        {"kiv_hub=debug,loud", info},     // one bad level word drops every directive
        {"kiv_hub=verbose", info},
        {"=debug", info},
        {"warning", info},               // spdlog's word, not ours
        {"info\xff", info},              // not UTF-8
        {std::string("de\xc3\x28", 4), info},
    };
    for (const auto& c : cases) {
        auto parsed = c.value ? parse_filter(std::string_view(*c.value)) : parse_filter(std::nullopt);
        EXPECT_EQ(parsed, c.expected) << (c.value ? *c.value : "(unset)");
    }
}

// A filter that is not valid UTF-8 is refused whole.
TEST(LogFilter, TheUtf8TableDecidesWhatIsRead) {
    const Filter info{{Directive{"", Level::info}}};
    for (const auto& c : kiv::tables::utf8_cases()) {
        // These characters can split or trim a directive, so such a text would not come back as
        // one target.
        if (c.text.find_first_of(" \t=,") != std::string::npos) continue;
        // The leading t keeps the target from being empty: the table's valid empty text would
        // otherwise give "=debug", which is refused.
        const std::string value = "t" + c.text + "=debug";
        const Filter read{{Directive{"t" + c.text, Level::debug}}};
        EXPECT_EQ(parse_filter(std::string_view(value)), c.valid ? read : info) << c.what;
    }
}

TEST(LogFilter, TargetsMatchByModulePath) {
    // A directive covers its own target and whatever follows it after "::". So kiv_hub covers
    // kiv_hub::store but not kiv_hubx, which falls to the bare warn.
    const Filter filter = parse_filter(std::string_view("warn,kiv_hub=info,kiv_hub::audit=debug"));
    struct Case {
        std::string target;
        Level level;
    };
    const std::vector<Case> cases{
        {"kiv_hub", Level::info},
        {"kiv_hub::store", Level::info},
        {"kiv_hub::audit", Level::debug},
        {"kiv_hub::audit::chain", Level::debug},
        {"kiv_hubx", Level::warn},
        {"kiv_bridge", Level::warn},
    };
    for (const auto& c : cases) EXPECT_EQ(filter.level_for(c.target), c.level) << c.target;

    // Without a bare level, uncovered targets log nothing.
    const Filter only_hub = parse_filter(std::string_view("kiv_hub=debug"));
    EXPECT_EQ(only_hub.level_for("kiv_hub::usage"), Level::debug);
    EXPECT_EQ(only_hub.level_for("kiv_console_lib"), Level::off);
    EXPECT_EQ(parse_filter(std::string_view("")).level_for("kiv_hub"), Level::off);
}

TEST(LogEscape, ControlCharactersAndBackslash) {
    EXPECT_EQ(escape_field("plain text {}"), "plain text {}");
    EXPECT_EQ(escape_field("a\nb\rc\td"), "a\\nb\\rc\\td");
    EXPECT_EQ(escape_field("\x1b[31m"), "\\x1b[31m");
    // The length is passed because the text begins with a NUL, which would otherwise end it at
    // once.
    EXPECT_EQ(escape_field(std::string_view("\0\x7f", 2)), "\\x00\\x7f");
    // Doubling the backslash keeps a typed backslash and n apart from an escaped line feed.
    EXPECT_EQ(escape_field("C:\\path"), "C:\\\\path");
    EXPECT_EQ(escape_field("ស្វាគមន៍"), "ស្វាគមន៍");
}

// Points descriptor 1 at `fd` for the life of the object, then back.
class StdoutRedirect {
public:
    explicit StdoutRedirect(int fd) : saved_(::dup(1)) { ::dup2(fd, 1); }
    ~StdoutRedirect() {
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    // The way back to the original stdout once dup2 has replaced descriptor 1; owned here and
    // closed after the restore.
    int saved_;
};

// Drains fd without waiting for more. In non-blocking mode an empty pipe makes read return -1, so
// the loop ends there as it does at end of file.
std::string read_available(int fd) {
    std::string text;
    char buffer[4096];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Logs through the real sink into a pipe and returns what arrived.
std::string log_through_pipe(const Filter& filter, const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
        StdoutRedirect redirect(fds[1]);
        init_logging(filter);
        // Nothing reads the pipe until body has returned, so body must log less than the pipe can
        // hold or its write would block.
        body();
    }
    ::close(fds[1]);
    std::string text = read_available(fds[0]);
    ::close(fds[0]);
    init_logging(Filter{{Directive{"", Level::info}}});
    return text;
}

TEST(LogLine, FormatThroughPipe) {
    const std::string text = log_through_pipe(parse_filter(std::string_view("info,kiv_hub::audit=debug")), [] {
        Logger hub("kiv_hub");
        Logger audit("kiv_hub::audit");
        hub.warn("could not save the setting", {{"key", "room"}, {"sent", 2}});
        hub.debug("hidden at info");
        audit.debug("audit entry", {{"actor", "Dara (admin)"}});
    });
    // The level is padded on the left to five characters, so WARN follows two spaces and DEBUG
    // one. regex_match needs the whole text to fit, so the line hidden at info would fail the test
    // if it appeared.
    const std::regex line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kiv_hub: could not save the setting key=room sent=2
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG kiv_hub::audit: audit entry actor=Dara \(admin\)
$)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(text.find("\x1b["), std::string::npos);
}

TEST(LogLine, PeerTextStaysOnOneLineAndIsNeverAFormat) {
    const std::string text = log_through_pipe(parse_filter(std::nullopt), [] {
        // The braces must come out as written, and the line feed inside the value must not start a
        // second line that looks like the hub's own.
        Logger("kiv_hub").info("agent said {} and {:x}", {{"host", "pc-1\nFAKE  INFO kiv_hub: forged\x1b[2J"}});
    });
    // The one line feed left is the end of the log line itself.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("agent said {} and {:x} host=pc-1\\nFAKE  INFO kiv_hub: forged\\x1b[2J\n"),
              std::string::npos)
        << text;
}

TEST(LogLine, EmptyFilterLogsNothing) {
    const std::string text = log_through_pipe(parse_filter(std::string_view("")), [] {
        Logger("kiv_hub").warn("not shown");
        Logger("kiv_console_lib").info("not shown either");
    });
    EXPECT_EQ(text, "");
}

TEST(LogLine, ColourOnlyOnATerminal) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    {
        StdoutRedirect redirect(terminal);
        init_logging(parse_filter(std::nullopt));
        Logger("kiv_hub").warn("coloured");
    }
    init_logging(parse_filter(std::nullopt));
    // The terminal side is still open here, so the read ends because nothing is left and not
    // because of a hang-up.
    std::string text = read_available(controller);
    ::close(terminal);
    ::close(controller);
    // The codes are yellow, bold and reset, and they enclose the padded level. A search is enough,
    // as the time before it varies.
    EXPECT_NE(text.find("\x1b[33m\x1b[1m WARN\x1b[0m kiv_hub: coloured"), std::string::npos) << text;
}

}  // namespace
}  // namespace kiv::log
