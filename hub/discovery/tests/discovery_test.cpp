/*
 * Checks the announcement in three layers. The first tests call the pure functions for cutting
 * names, building the record and choosing host addresses, and need no daemon. The MdnsAnnouncement
 * tests enter a private network namespace with its own D-Bus and Avahi daemons, call announce()
 * and observe the result through separate processes: avahi-browse, avahi-resolve and a raw
 * multicast query. The MdnsUnavailable tests run announce() where no Avahi daemon answers or the
 * fingerprint is bad, and expect one warning and an empty slot. The last two groups need root and
 * are skipped without it.
 */
#include "kiv/hub/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "kiv/common/hex.hpp"
#include "kiv/common/log.hpp"
#include "kiv/common/utf8.hpp"
#include "mdns_world.hpp"
#include "utf8_cases.hpp"

// Passed to every spawned child, which is how the Avahi tools inherit the bus address that
// use_world_bus() sets.
extern char** environ;

namespace kiv::hub {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string khmer_letter = "\xe1\x9e\x80";  // U+1780, three bytes

std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text.append(piece);
    return text;
}

// A check of structure only: lead byte, length and continuation bytes. It lets surrogates and
// overlong three-byte forms through, which the pieces of the random test do not contain, and it
// shares no code with the kiv::is_valid_utf8 used further down.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        // Length 0 marks a byte that cannot start a character: a stray continuation byte, c0, c1,
        // or f5 and above.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                                                                          : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        i += length;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The record itself

TEST(MdnsName, CutAtCharacterTable) {
    struct Case {
        std::string text;
        std::size_t max;
        std::size_t expected_bytes;
    };
    const std::vector<Case> cases{
        {"", 200, 0},
        {"Computer Lab 1", 200, 14},
        {repeat("a", 200), 200, 200},
        {repeat("a", 201), 200, 200},
        {repeat("a", 250), 200, 200},
        {repeat("a", 199) + "\xc3\xa9", 200, 199},               // 2-byte character over byte 200
        {repeat("a", 198) + khmer_letter, 200, 198},              // 3-byte character over byte 200
        {repeat("a", 197) + khmer_letter, 200, 200},              // ends exactly at 200
        {repeat("a", 197) + "\xf0\x9f\x98\x80", 200, 197},        // 4-byte character over byte 200
        {repeat(khmer_letter, 30), 200, 90},
        {repeat(khmer_letter, 30), 54, 54},                       // 18 whole characters
        {repeat(khmer_letter, 30), 53, 51},
        {repeat(khmer_letter, 30), 55, 54},
        {repeat("a", 53) + "\xc3\xa9", 54, 53},
        {std::string(5, '\x80'), 3, 3},                           // stray continuation bytes: cut as bytes
        {"a" + std::string(5, '\x80'), 4, 4},
    };
    for (const auto& c : cases) {
        std::string_view cut = cut_at_character(c.text, c.max);
        EXPECT_EQ(cut.size(), c.expected_bytes) << c.text.size() << " bytes cut at " << c.max;
        // The size alone would not show that the kept bytes are the front of the text.
        EXPECT_EQ(cut, std::string_view(c.text).substr(0, cut.size()));
    }
}

TEST(MdnsName, RandomCutsNeverSplitACharacter) {
    // The last two pieces are never valid UTF-8; the others are characters of one to four bytes,
    // so a limit can fall at any offset inside a character.
    const std::vector<std::string> pieces{"a", " ", "\xc3\xa9", khmer_letter, "\xf0\x9f\x98\x80", "\x80", "\xff"};
    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 random(20261214);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        // Up to 120 pieces of at most 4 bytes against limits up to 260, so some rounds cut and
        // others return the text whole.
        const int count = std::uniform_int_distribution<int>(0, 120)(random);
        bool valid = true;
        for (int i = 0; i < count; ++i) {
            const auto& piece = pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
            valid = valid && piece != "\x80" && piece != "\xff";
            text += piece;
        }
        const std::size_t max = std::uniform_int_distribution<std::size_t>(0, 260)(random);
        std::string_view cut = cut_at_character(text, max);
        // These two hold for invalid text as well; the character rules below are asserted for
        // valid text only.
        ASSERT_LE(cut.size(), max);
        ASSERT_EQ(cut, std::string_view(text).substr(0, cut.size()));
        if (valid) {
            if (cut.size() < text.size()) {
                // The first byte left out must start a character. The index exists only when
                // something was cut, hence the condition.
                ASSERT_NE(static_cast<unsigned char>(text[cut.size()]) & 0xc0, 0x80);
            }
            ASSERT_TRUE(is_valid_utf8(cut));
            // A character has at most four bytes, so at most three can be given back: a limit of
            // 200 may yield 197, and 197 + 4 > 200.
            ASSERT_GT(cut.size() + 4, std::min(max, text.size()));  // gives back less than one character
        }
    }
}

// Other tests replace the first six digits, which gives them their own name suffix and host name
// while the fingerprint stays 64 digits long.
const std::string fp_a = "3fa2c9" + repeat("0123456789", 5) + "abcdefab";  // 64 digits

TEST(MdnsRecord, BuildTable) {
    struct Case {
        std::string lab_name;
        std::string instance_name;
        std::string lab_entry;
    };
    const std::string long_ascii = repeat("x", 250);
    const std::string khmer = repeat(khmer_letter, 30);
    // The suffix leaves the lab name 54 bytes and 214 escaped. Letters reach the byte limit: 250
    // "x" become 54. Spaces cost 4 each, so 54 of them make 216 and one more goes, leaving 53. In
    // the "y" row the letter would end at byte 55, so it is dropped whole. The TXT entry has its
    // own limit of 200 bytes.
    const std::vector<Case> cases{
        {"Computer Lab 1", "Computer Lab 1 (3fa2c9)", "Computer Lab 1"},
        {long_ascii, repeat("x", 54) + " (3fa2c9)", repeat("x", 200)},
        // 18 letters would fit 63 bytes, but Avahi answers no query for a
        // name that long once escaped (\DDD per byte).
        {khmer, repeat(khmer_letter, 17) + " (3fa2c9)", khmer},
        {repeat(" ", 60), repeat(" ", 53) + " (3fa2c9)", repeat(" ", 60)},
        {"Lab 2.1", "Lab 2.1 (3fa2c9)", "Lab 2.1"},
        {repeat("y", 52) + khmer_letter, repeat("y", 52) + " (3fa2c9)", repeat("y", 52) + khmer_letter},
        {repeat("z", 198) + khmer_letter, repeat("z", 54) + " (3fa2c9)", repeat("z", 198)},
        {"", " (3fa2c9)", ""},
        // Not valid UTF-8 and with control characters, which D-Bus would refuse:
        // each bad byte becomes U+FFFD, controls are dropped.
        {"Lab\x01\n\xff 2\xc2\x85\xe1\x9e", "Lab\xef\xbf\xbd 2\xef\xbf\xbd\xef\xbf\xbd (3fa2c9)",
         "Lab\xef\xbf\xbd 2\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        auto record = build_service_record(c.lab_name, fp_a, 7401);
        ASSERT_TRUE(record) << record.error().full_text();
        EXPECT_EQ(record->instance_name, c.instance_name);
        EXPECT_LE(record->instance_name.size(), mdns_instance_max);
        EXPECT_EQ(record->host_name, "talvek-kiv-3fa2c9.local.");
        EXPECT_EQ(record->port, 7401);
        EXPECT_EQ(record->txt, (std::vector<std::string>{"v=1", "lab=" + c.lab_entry, "ca=3fa2c90123456789"}));
        EXPECT_EQ(record->full_name(), c.instance_name + "._talvek-kiv._tcp.local.");
    }

    // In turn: too short, upper case, a hyphen as the seventh character, and empty. The second and
    // third are 64 characters long, so they can only fail on their digits.
    for (std::string bad : {std::string("3fa2c9"), std::string("3FA2C9") + fp_a.substr(6), "3fa2c9-" + fp_a.substr(7),
                            std::string()})
        EXPECT_FALSE(build_service_record("Lab", bad, 7401)) << bad;
}

// A valid name is announced as it is (less its controls); an invalid one with
// U+FFFD in place of each bad byte, and valid.
TEST(MdnsRecord, TheUtf8TableDecidesWhatIsReplaced) {
    for (const auto& c : kiv::tables::utf8_cases()) {
        SCOPED_TRACE(c.what);
        auto record = build_service_record(c.text, fp_a, 7401);
        ASSERT_TRUE(record) << record.error().full_text();
        // Entry 1 is the lab name; substr(4) removes "lab=".
        const std::string entry = record->txt.at(1).substr(4);
        EXPECT_TRUE(kiv::is_valid_utf8(entry));
        if (c.valid) {
            // The expected text comes from the same decoder, so this checks which characters are
            // dropped, while the table decides what counts as valid. The comparison holds for
            // texts whose entry stays within 200 bytes, where the record cuts it.
            std::string without_controls;
            for (std::size_t i = 0; i < c.text.size();) {
                const auto step = kiv::decode_utf8(c.text, i);
                if (step.scalar >= 0x20 && (step.scalar < 0x7f || step.scalar > 0x9f))
                    without_controls += c.text.substr(i, step.length);
                i += step.length;
            }
            EXPECT_EQ(entry, without_controls);
        } else {
            EXPECT_NE(entry.find("\xef\xbf\xbd"), std::string::npos);
        }
    }
}

TEST(MdnsRecord, HostAddressesForOneListenerAddress) {
    struct Case {
        std::string listener;
        std::string published;
    };
    // These addresses are expected on no interface here, so the lookup misses and the index stays
    // 0. The IPv4-mapped one has to come out as plain IPv4.
    const std::vector<Case> cases{
        {"10.250.0.1", "10.250.0.1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8::5", "2001:db8::5"},
    };
    for (const auto& c : cases) {
        auto addresses = host_addresses_for(ip::make_address(c.listener));
        ASSERT_EQ(addresses.size(), 1u) << c.listener;
        EXPECT_EQ(addresses[0].address, ip::make_address(c.published));
        EXPECT_EQ(addresses[0].interface_index, 0u) << "no interface holds " << c.published;
    }
    // The result depends on the machine and may be empty, so rules are checked for each address
    // instead of a fixed list.
    for (const auto& wildcard : {ip::address(ip::address_v4::any()), ip::address(ip::address_v6::any())}) {
        for (const auto& host : host_addresses_for(wildcard)) {
            EXPECT_FALSE(host.address.is_loopback()) << host.address;
            EXPECT_FALSE(host.address.is_unspecified());
            EXPECT_NE(host.interface_index, 0u);
            if (wildcard.is_v4()) {
                EXPECT_TRUE(host.address.is_v4()) << host.address;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Child processes: the independent peers

struct Ran {
    int status = -1;  // exit code, or -1 when it did not end in time
    std::string out;
};

// Runs argv (stdout captured, stderr with it) and waits for it up to `limit`.
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of spawned programs, except for the copies made as
    // descriptors 1 and 2. A stray write end in another process would hold back the end of file
    // that the read loop waits for.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    // With /dev/null as standard input the child cannot sit waiting for the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pointers refer to the strings in argv, which outlive the spawn, and the list must end
    // with a null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    Ran ran;
    // posix_spawnp returns an error number instead of setting errno. No child exists then, so
    // there is nothing to wait for and the status stays -1.
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        ran.out = "could not start " + argv[0];
        return ran;
    }
    const auto deadline = steady_clock::now() + limit;
    bool timed_out = false;
    while (true) {
        // Recomputed on every pass, so a child that keeps writing cannot stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        // Covers a timeout and an interrupted call alike; the deadline check at the top of the
        // loop tells them apart.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        ran.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // The kill has to precede waitpid(), which would otherwise block on a child that is still
    // running.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal also reports -1, so a test that expects 0 fails on it.
    ran.status = (!timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return ran;
}

// A long-running peer, ended by its pid.
class Peer {
public:
    // Leaves a Peer without a process when the spawn fails. The write end is closed here in either
    // case, so wait_for() then meets end of file and returns false at once.
    explicit Peer(const std::vector<std::string>& argv) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds_[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds_[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling
        // some other process.
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds_[1]);
    }
    // Ends the process and reaps it, so whatever it published is given up before the next case
    // starts a new peer.
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fds_[0]);
    }
    // A copy would signal the same pid and close the same descriptor a second time.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Reads its output until `text` shows up or the deadline passes.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = 20s) {
        const auto deadline = steady_clock::now() + limit;
        // Searches everything read so far, so a text split over two reads is found, and one that
        // arrived earlier counts immediately.
        while (out_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fds_[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[1024];
            ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
            // End of file means the peer has closed its output, so the text can no longer come and
            // waiting for the deadline is pointless.
            if (n <= 0) return false;
            out_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& output() const { return out_; }

private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
    std::string out_;
};

// Lines logged to standard output while it lives.
class CapturedLog {
public:
    // Redirects descriptor 1 itself, so it catches what any thread of this process writes there,
    // including the responder's. The file is unlinked at once and lives on through its descriptor
    // alone.
    CapturedLog() {
        char name[] = "/tmp/kiv-discovery-log-XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(1);
        ::dup2(file_, 1);
    }
    ~CapturedLog() { restore(); }

    std::string text() {
        // Ends the capture before reading, so later test output reaches the real standard output
        // again. A second call returns the same text.
        restore();
        std::string content;
        ::lseek(file_, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(file_, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
        return content;
    }

private:
    void restore() {
        // saved_ doubles as the "still redirected" flag, which lets the destructor run after
        // text() has already restored the output.
        if (saved_ < 0) return;
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    int file_ = -1;
    int saved_ = -1;
};

std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// ---------------------------------------------------------------------------
// The private mDNS world: a namespace with dbus-daemon and avahi-daemon

const std::string lab_address = "198.51.100.7";

using testing::BrowsedService;
using testing::world_folder;
using testing::world_name;

// libdbus reads the bus address once per process, so every test of this
// program points it at the same socket of its own world.
void use_world_bus() { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + world_folder() + "/bus").c_str(), 1); }

// Runs the services script on this program's world. An empty flag is left out altogether, since
// the script would otherwise receive an empty argument.
Ran world(const std::string& command, const std::string& flag = {}) {
    std::vector<std::string> argv{KIV_MDNS_SERVICES_SCRIPT, command, world_name()};
    if (!flag.empty()) argv.push_back(flag);
    return run(argv, 60s);
}

// A second world on a link shared with ours, for a rival on the network.
class NeighbourWorld {
public:
    // A constructor returns nothing, so the output of the first failing step is kept in error_ for
    // the test to assert on. The link is tried even when the start failed, but the start's output
    // takes precedence.
    NeighbourWorld() {
        Ran started = run({KIV_MDNS_SERVICES_SCRIPT, "start", name()}, 60s);
        Ran linked = run({KIV_MDNS_SERVICES_SCRIPT, "link", world_name(), name()}, 60s);
        error_ = started.status != 0 ? started.out : linked.status != 0 ? linked.out : "";
    }
    // Stops the world even after a failed start, which may have left parts of it running.
    ~NeighbourWorld() { run({KIV_MDNS_SERVICES_SCRIPT, "stop", name()}, 60s); }
    NeighbourWorld(const NeighbourWorld&) = delete;
    NeighbourWorld& operator=(const NeighbourWorld&) = delete;

    static std::string name() { return world_name() + "-b"; }
    const std::string& error() const { return error_; }
    // Written as an assignment for `env`, because this process's own variable has to keep pointing
    // at the first world.
    std::string bus() const { return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + world_folder() + "-b/bus"; }

private:
    std::string error_;
};

// Waits up to 20 s for `text` in a daemon's log file.
bool wait_for_log_line(const std::string& path, const std::string& text) {
    // The file is read again from the beginning each time. One that does not exist yet reads as
    // empty, so the wait simply goes on.
    const auto deadline = steady_clock::now() + 20s;
    while (steady_clock::now() < deadline) {
        std::ifstream file(path);
        std::stringstream content;
        content << file.rdbuf();
        if (content.str().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

template <class Done>
bool wait_until(Done done) {
    const auto deadline = steady_clock::now() + 20s;
    // The condition is tested before the deadline, so it is evaluated at least once.
    while (!done()) {
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::vector<BrowsedService> browse() {
    // The options ask for resolved entries, an exit once the known services are listed, and output
    // in a form made for parsing.
    Ran ran = run({"avahi-browse", "-rtp", std::string(mdns_service_type)});
    return testing::resolved_services(ran.out);
}

// Returns a copy, so the result stays usable after the caller assigns a new list to `services`.
std::optional<BrowsedService> find(const std::vector<BrowsedService>& services, const std::string& name) {
    for (const auto& s : services)
        if (s.name == name) return s;
    return std::nullopt;
}

// Browses until `done` holds or 20 s pass; returns the last result.
template <class Done>
std::vector<BrowsedService> browse_until(Done done) {
    // There is no pause between rounds because each one runs a whole avahi-browse process. On a
    // timeout the last list comes back, so callers check it again.
    const auto deadline = steady_clock::now() + 20s;
    std::vector<BrowsedService> services = browse();
    while (!done(services) && steady_clock::now() < deadline) services = browse();
    return services;
}

// TXT strings of an instance exactly as they travel, from a one-shot
// multicast query answered by legacy unicast.
const char* txt_query = R"(
import os, socket, struct, sys, time
name = os.fsencode(sys.argv[1])
question = b''.join(bytes([len(l)]) + l for l in [name, b'_talvek-kiv', b'_tcp', b'local']) + b'\0'
query = struct.pack('>6H', 0x6b69, 0, 1, 0, 0, 0) + question + struct.pack('>2H', 16, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[2]))
s.settimeout(0.5)
def skip_name(m, i):
    while True:
        n = m[i]
        if n == 0: return i + 1
        if n >= 0xc0: return i + 2
        i += 1 + n
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    s.sendto(query, ('224.0.0.251', 5353))
    try:
        m, _ = s.recvfrom(9000)
    except socket.timeout:
        continue
    ident, flags, qd, an = struct.unpack('>4H', m[:8])
    if ident != 0x6b69 or an == 0: continue
    i = 12
    for _ in range(qd): i = skip_name(m, i) + 4
    for _ in range(an):
        i = skip_name(m, i)
        rtype, rclass, ttl, length = struct.unpack('>HHIH', m[i:i + 10])
        i += 10
        if rtype == 16:
            j = i
            while j < i + length:
                print(m[j + 1:j + 1 + m[j]].hex())
                j += 1 + m[j]
            sys.exit(0)
        i += length
sys.exit(1)
)";

// Runs the script above and decodes its output, one TXT string per line in hex, which carries
// arbitrary bytes through a line-based format. An empty result means that no answer came within
// the script's ten seconds or that it could not run.
std::vector<std::string> query_txt(const std::string& instance_name) {
    const char* python = std::getenv("KIV_PYTHON3");
    Ran ran = run({python != nullptr ? python : "/usr/bin/python3", "-c", txt_query, instance_name, lab_address});
    std::vector<std::string> strings;
    if (ran.status != 0) return strings;
    std::istringstream lines(ran.out);
    std::string line;
    while (std::getline(lines, line)) {
        auto bytes = from_hex(line);
        if (bytes) strings.emplace_back(bytes->begin(), bytes->end());
    }
    return strings;
}

// One world serves the whole suite. The tests use different fingerprint prefixes, so a name still
// cached from one test is not mistaken for another's.
class MdnsAnnouncement : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Not an error here: SetUp() skips each test in that case.
        if (::geteuid() != 0) return;
        use_world_bus();
        Ran started = world("start");
        if (started.status != 0) {
            // Failures are stored and reported by SetUp(), so that every test shows the reason. A
            // null pointer means that the setup worked.
            setup_error_ = new std::string(started.out);
            return;
        }
        // This thread (and the peers it starts) joins the namespace: the hub's
        // addresses and the raw queries are those of the private network.
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int lab = ::open(("/run/netns/" + world_name()).c_str(), O_RDONLY | O_CLOEXEC);
        // setns() moves the calling thread only. Threads and processes started from it later
        // inherit the namespace, which puts Avahi's poll thread and the peers inside as well.
        if (lab < 0 || ::setns(lab, CLONE_NEWNET) != 0) setup_error_ = new std::string("could not enter the namespace");
        if (lab >= 0) ::close(lab);
    }

    static void TearDownTestSuite() {
        // The thread goes home before the world is stopped, so the script does not run inside the
        // namespace it takes down and later tests start from the original one.
        if (home_ >= 0) {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
            home_ = -1;
        }
        if (::geteuid() == 0) world("stop");
        delete setup_error_;
        setup_error_ = nullptr;
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the mDNS tests make a network namespace and need root";
        // The message is evaluated only when the assertion fails, so the null pointer is not
        // dereferenced on success.
        ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    }

    static inline std::string* setup_error_ = nullptr;
    static inline int home_ = -1;
};

TEST_F(MdnsAnnouncement, RegistersTheRecordAndWithdrawsIt) {
    // Bound to every address, the hub publishes the namespace's one address.
    EXPECT_EQ(host_addresses_for(ip::address_v4::any()),
              (std::vector<HostAddress>{{ip::make_address(lab_address), ::if_nametoindex("lo")}}));

    struct Case {
        std::string lab_name;
        std::string fingerprint;
        std::string listener;
        std::uint16_t port;
        std::string instance_name;
        std::string lab_entry;
    };
    const std::string long_ascii = repeat("L", 250);
    const std::string khmer = repeat(khmer_letter, 30);
    // The rows cover a plain name on a wildcard listener, a name cut by the byte limit on a
    // specific address, and a name cut by the escaped limit.
    const std::vector<Case> cases{
        {"Computer Lab 1", fp_a, "0.0.0.0", 7401, "Computer Lab 1 (3fa2c9)", "Computer Lab 1"},
        {long_ascii, "b7e0d1" + fp_a.substr(6), lab_address, 40123, repeat("L", 54) + " (b7e0d1)", repeat("L", 200)},
        {khmer, "c0ffee" + fp_a.substr(6), "0.0.0.0", 7402, repeat(khmer_letter, 17) + " (c0ffee)", khmer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance_name);
        const std::string host = "talvek-kiv-" + c.fingerprint.substr(0, 6) + ".local";
        AnnouncementSlot slot;
        CapturedLog log;
        announce(slot, c.lab_name, c.fingerprint, ip::tcp::endpoint(ip::make_address(c.listener), c.port));
        // Read before the first assertion, which also ends the capture, so that failure messages
        // are not swallowed by it.
        const std::string logged = log.text();

        const std::string full_name = c.instance_name + "._talvek-kiv._tcp.local.";
        EXPECT_EQ(slot.announced_name(), full_name);
        EXPECT_EQ(slot.announced_address(), ip::tcp::endpoint(ip::make_address(c.listener), c.port));
        // Exactly one line: a rename or a warning would add another.
        EXPECT_EQ(count_lines(logged), 1u) << logged;
        EXPECT_NE(logged.find(" INFO kiv_hub::discovery: announcing the hub on the LAN (mDNS) service=" + full_name +
                              " port=" + std::to_string(c.port) + "\n"),
                  std::string::npos)
            << logged;

        // The service appears some time after announce() returns, because the daemon first probes
        // for the name.
        auto services = browse_until([&](const auto& s) { return find(s, c.instance_name).has_value(); });
        auto seen = find(services, c.instance_name);
        ASSERT_TRUE(seen) << "not browsable";
        EXPECT_EQ(seen->host, host);
        EXPECT_EQ(seen->address, lab_address);
        EXPECT_EQ(seen->port, c.port);

        // Asked for in raw form because the order of the strings and their exact bytes are part of
        // what is checked.
        EXPECT_EQ(query_txt(c.instance_name),
                  (std::vector<std::string>{"v=1", "lab=" + c.lab_entry, "ca=" + c.fingerprint.substr(0, 16)}));
        // The host name needs its own check: its address records are added to the group separately
        // from the service.
        Ran resolved = run({"avahi-resolve", "-4", "-n", host});
        EXPECT_EQ(resolved.out, host + "\t" + lab_address + "\n");

        slot.withdraw();
        EXPECT_FALSE(slot.announced_address());
        // The slot is empty at once, but the network learns of it from the daemon's goodbye, hence
        // the wait.
        services = browse_until([&](const auto& s) { return !find(s, c.instance_name).has_value(); });
        EXPECT_FALSE(find(services, c.instance_name)) << "still announced after the withdrawal";
    }
}

TEST_F(MdnsAnnouncement, RenameReplacesTheRecordAndDroppingWithdraws) {
    // A prefix used by no other test, so "Room A" and "Room B" cannot come from elsewhere.
    const std::string fp = "d15c0b" + fp_a.substr(6);
    const ip::tcp::endpoint listener(ip::address_v4::any(), 7403);
    {
        AnnouncementSlot slot;
        announce(slot, "Room A", fp, listener);
        auto services = browse_until([](const auto& s) { return find(s, "Room A (d15c0b)").has_value(); });
        ASSERT_TRUE(find(services, "Room A (d15c0b)"));

        // The hub re-announces with the address of the current announcement.
        auto address = slot.announced_address();
        ASSERT_TRUE(address);
        announce(slot, [] { return std::string("Room B"); }, fp, *address);
        // Waits for both changes together, because the old name's goodbye and the new name's
        // arrival can be seen at different moments.
        services = browse_until([](const auto& s) {
            return find(s, "Room B (d15c0b)").has_value() && !find(s, "Room A (d15c0b)").has_value();
        });
        auto renamed = find(services, "Room B (d15c0b)");
        ASSERT_TRUE(renamed);
        // The port was never passed again by hand: it came back through announced_address().
        EXPECT_EQ(renamed->port, 7403);
        EXPECT_FALSE(find(services, "Room A (d15c0b)")) << "old record still there";
        EXPECT_EQ(query_txt("Room B (d15c0b)"),
                  (std::vector<std::string>{"v=1", "lab=Room B", "ca=" + fp.substr(0, 16)}));
    }
    // The slot is gone: its announcement was withdrawn with it.
    auto services = browse_until([](const auto& s) { return !find(s, "Room B (d15c0b)").has_value(); });
    EXPECT_FALSE(find(services, "Room B (d15c0b)"));
}

TEST_F(MdnsAnnouncement, LoopbackListenerAnnouncesNothing) {
    const std::string fp = "100bac" + fp_a.substr(6);
    for (const std::string loopback : {"127.0.0.1", "127.8.9.10", "::1"}) {
        SCOPED_TRACE(loopback);
        AnnouncementSlot slot;
        // A live announcement first: the loopback one drops it.
        announce(slot, "Loop Lab", fp, ip::tcp::endpoint(ip::address_v4::any(), 7404));
        // Shows that there is something to drop; otherwise the empty slot below would prove
        // nothing.
        ASSERT_TRUE(slot.announced_name());

        CapturedLog log;
        announce(slot, "Loop Lab", fp, ip::tcp::endpoint(ip::make_address(loopback), 7404));
        // Announcing for loopback is a normal case, so neither an info line nor a warning is
        // expected.
        EXPECT_EQ(log.text(), "");
        EXPECT_FALSE(slot.announced_address());
        // So a later rename has nothing to re-announce.
        EXPECT_FALSE(slot.announced_name());

        // A marker announced afterwards shows the network has caught up.
        AnnouncementSlot marker;
        announce(marker, "Marker", "aaaaaa" + fp_a.substr(6), ip::tcp::endpoint(ip::address_v4::any(), 7405));
        auto services = browse_until([](const auto& s) {
            return find(s, "Marker (aaaaaa)").has_value() && !find(s, "Loop Lab (100bac)").has_value();
        });
        EXPECT_TRUE(find(services, "Marker (aaaaaa)"));
        EXPECT_FALSE(find(services, "Loop Lab (100bac)"));
    }
}

TEST_F(MdnsAnnouncement, NameInUseTakesTheAlternativeName) {
    const std::string fp = "c011de" + fp_a.substr(6);
    struct Case {
        std::string lab_name;
        std::string taken;        // the instance name a rival holds
        std::string alternative;  // the one the hub falls back to
    };
    const std::vector<Case> cases{
        {"Busy Lab", "Busy Lab (c011de)", "Busy Lab (c011de) #2"},
        // Near the escaped-length limit: " #2" still fits once the name before
        // it gives up a character, so the record stays answerable.
        {repeat("!", 60), repeat("!", 53) + " (c011de)", repeat("!", 53) + " (c01 #2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alternative);
        // The rival registers through the same daemon as the hub, so the collision is returned
        // directly when the service is added.
        Peer rival({"avahi-publish", "-s", c.taken, std::string(mdns_service_type), "9"});
        // The rival must hold the name first; otherwise the hub could win it and the rival would
        // be the one to rename.
        ASSERT_TRUE(rival.wait_for("Established under name")) << rival.output();

        AnnouncementSlot slot;
        CapturedLog log;
        announce(slot, c.lab_name, fp, ip::tcp::endpoint(ip::address_v4::any(), 7406));
        // The rename happens inside announce(), so the log and the name can be checked without
        // waiting.
        const std::string logged = log.text();
        EXPECT_NE(logged.find(" INFO kiv_hub::discovery: mDNS name in use; announcing as " + c.alternative + "\n"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(slot.announced_name(), c.alternative + "._talvek-kiv._tcp.local.");

        auto services = browse_until([&](const auto& s) { return find(s, c.alternative).has_value(); });
        auto ours = find(services, c.alternative);
        ASSERT_TRUE(ours);
        // The ports tell the two services apart: 7406 is the hub's, 9 the rival's.
        EXPECT_EQ(ours->port, 7406);
        auto theirs = find(services, c.taken);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(theirs->port, 9);
        // An answer with all three strings shows that the alternative name is short enough in
        // escaped form to be queried.
        EXPECT_EQ(query_txt(c.alternative).size(), 3u);
    }
}

TEST_F(MdnsAnnouncement, NameTakenOnTheNetworkIsRenamedByTheResponder) {
    NeighbourWorld neighbour;
    ASSERT_EQ(neighbour.error(), "");
    const std::string tag = std::to_string(::getpid());
    // Both daemons must have taken up the shared link before anything is published. Otherwise they
    // would not hear each other, and no collision would arise.
    ASSERT_TRUE(wait_for_log_line(world_folder() + "/avahi.log", "New relevant interface kva" + tag + ".IPv4"));
    ASSERT_TRUE(wait_for_log_line(world_folder() + "-b/avahi.log", "New relevant interface kvb" + tag + ".IPv4"));

    const std::string fp = "0e7a0b" + fp_a.substr(6);
    Peer rival({"env", neighbour.bus(), "avahi-publish", "-s", "Net Lab (0e7a0b)", std::string(mdns_service_type), "9"});
    ASSERT_TRUE(rival.wait_for("Established under name")) << rival.output();

    // Our daemon accepts the record, then loses the name while probing: the
    // rename happens on the responder's thread.
    AnnouncementSlot slot;
    CapturedLog log;
    announce(slot, "Net Lab", fp, ip::tcp::endpoint(ip::address_v4::any(), 7407));
    const std::string renamed = "Net Lab (0e7a0b) #2._talvek-kiv._tcp.local.";
    // Polled because announce() can return under the original name, before the collision is
    // detected.
    const bool taken = wait_until([&] { return slot.announced_name() == renamed; });
    // Taken after the wait, since the poll thread writes the line. The rename and its log line
    // happen under one hold of the poll lock, which announced_name() also needs, so once the new
    // name is visible the line has been written.
    const std::string logged = log.text();
    ASSERT_TRUE(taken) << slot.announced_name().value_or("(none)");
    EXPECT_NE(logged.find(" INFO kiv_hub::discovery: mDNS name in use; announcing as Net Lab (0e7a0b) #2\n"),
              std::string::npos)
        << logged;

    // Both names must be listed: the hub gave way and the rival kept its own.
    auto services = browse_until([](const auto& s) {
        return find(s, "Net Lab (0e7a0b) #2").has_value() && find(s, "Net Lab (0e7a0b)").has_value();
    });
    auto ours = find(services, "Net Lab (0e7a0b) #2");
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->port, 7407);
    auto theirs = find(services, "Net Lab (0e7a0b)");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->port, 9);
}

// No daemon to talk to: the hub warns and runs on.
class MdnsUnavailable : public ::testing::Test {
protected:
    // Starts no world, since each case chooses its own. The bus variable still has to be set, so
    // that the hub does not reach the machine's real daemon.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the mDNS tests make a network namespace and need root";
        use_world_bus();
    }
    void TearDown() override {
        // TearDown() runs after a skipped SetUp() too, so the check for root is repeated.
        if (::geteuid() == 0) world("stop");
    }
};

TEST_F(MdnsUnavailable, WarnsAndLeavesTheSlotEmpty) {
    struct Case {
        std::string what;
        std::string flag;  // how the world is started; empty: not at all
        std::string fingerprint;
        std::string reason;
    };
    // The first two reasons are Avahi's own text for a missing daemon, returned at once because
    // the client is created without waiting. The last case fails while the record is built, before
    // Avahi is contacted, so it needs no world.
    const std::vector<Case> cases{
        {"no system bus", "", fp_a, "Daemon not running"},
        {"a bus without avahi-daemon", "--bus-only", fp_a, "Daemon not running"},
        {"a fingerprint that is not hex", "", "not a fingerprint at all", "the lab fingerprint is not lowercase hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.flag.empty()) {
            // Makes sure that nothing listens on the bus socket, which the preceding case may have
            // left running.
            world("stop");
        } else {
            Ran started = world("start", c.flag);
            ASSERT_EQ(started.status, 0) << started.out;
        }
        AnnouncementSlot slot;
        CapturedLog log;
        announce(slot, "Computer Lab 1", c.fingerprint, ip::tcp::endpoint(ip::address_v4::any(), 7401));
        const std::string logged = log.text();
        // One line means that the failure is reported once and that nothing claims success.
        EXPECT_EQ(count_lines(logged), 1u) << logged;
        EXPECT_NE(logged.find("  WARN kiv_hub: could not announce the hub on the LAN (" + c.reason +
                              "); PCs need --hub <address>\n"),
                  std::string::npos)
            << logged;
        EXPECT_FALSE(slot.announced_address());
    }
}

}  // namespace
}  // namespace kiv::hub
