// The address range of --hostile-from and the judging of hostile outcomes.

#include <gtest/gtest.h>

#include "kiv/bench/hostile_peers.hpp"

namespace kiv::bench {
namespace {

// The number after the dash replaces the last octet and both ends count, so 10-17 gives eight
// addresses and 5-5 gives one. A reversed range, a missing dash, an end above 255 or a malformed
// start gives no list at all, not a shortened one.
TEST(HostileAddresses, RangeGivesEveryAddressOrNone) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"198.51.100.10-17",
         std::vector<std::string>{"198.51.100.10", "198.51.100.11", "198.51.100.12", "198.51.100.13", "198.51.100.14",
                                  "198.51.100.15", "198.51.100.16", "198.51.100.17"}},
        {"10.0.0.5-5", std::vector<std::string>{"10.0.0.5"}},
        {"198.51.100.17-10", std::nullopt},
        {"198.51.100.10", std::nullopt},
        {"198.51.100.250-256", std::nullopt},
        {"198.51.100.x-12", std::nullopt},
        {"not.an.address.1-2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(address_range(c.text), c.expected) << c.text;
}

TEST(HostileTally, OutcomesOutsideTheExpectedSetAndSilentKindsAreNamed) {
    HostileTally tally;
    tally.expected["tcp silence"] = {"closed at the handshake deadline", "closed at once"};
    tally.expected["ninth console"] = {"HTTP 429"};
    tally.expected["never used"] = {"closed by the hub"};
    tally.ends["tcp silence"]["closed at the handshake deadline"] = 40;
    tally.ends["tcp silence"]["closed at once"] = 2;
    tally.ends["ninth console"]["HTTP 429"] = 7;
    tally.ends["ninth console"]["HTTP 101"] = 1;
    // This kind has no expected set, so whatever outcome it records is reported as unexpected.
    tally.ends["unlisted"]["closed by the hub"] = 3;
    // Indexing alone creates the kind with no outcomes, which is what silent_kinds looks for.
    tally.ends["never used"];

    // The total sums over the kind's outcomes, 40 + 2; a kind that was not recorded totals zero.
    EXPECT_EQ(tally.total("tcp silence"), 42u);
    EXPECT_EQ(tally.total("missing"), 0u);
    EXPECT_EQ(tally.unexpected(),
              (std::vector<std::string>{"ninth console: HTTP 101 (1)", "unlisted: closed by the hub (3)"}));
    EXPECT_EQ(tally.silent_kinds(), std::vector<std::string>{"never used"});
}

}  // namespace
}  // namespace kiv::bench
