#pragma once

// Which pictures reached a watching console, against what its PCs sent.
// A picture is known by its PC and the time it was taken, which the hub
// forwards unchanged. Only pictures taken inside the measured window count,
// so pictures still on their way at either end are left out on both sides.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kiv::bench {

struct PictureId {
    std::string pc;
    std::uint64_t taken_at_ms = 0;
    auto operator<=>(const PictureId&) const = default;
};

struct PictureTally {
    std::uint64_t expected = 0;  // sent in the window by the PCs the console watches
    std::uint64_t received = 0;  // of those, reached the console
    // Missing, and sent less than the hub's shortest gap after the same
    // PC's previous picture: the hub's rate rule may have dropped it.
    std::uint64_t too_soon = 0;
    // Missing in a stretch: at least `lag_run` missing pictures, each taken
    // within `lag_gap_ms` of the one before. That is what a console's
    // receiver that fell behind the picture broadcast loses: the oldest
    // pictures at once, of every PC. The hub keeps them in the order they
    // arrived, which differs from the order taken by a picture's time on the
    // way, so pictures that reached the console lie among them, and missing
    // pictures taken within `lag_margin_ms` of a stretch count with it.
    std::uint64_t in_lag_runs = 0;
    std::uint64_t lag_runs = 0;
    std::uint64_t unexplained = 0;  // missing otherwise: no rule drops these
    // Reached the console though not sent in the window by a PC it watches
    // (another PC's, or twice).
    std::uint64_t unexpected = 0;
};

struct TallyRules {
    std::uint64_t from_ms = 0;  // window, taken-at times, both ends included
    std::uint64_t to_ms = 0;
    std::uint64_t shortest_gap_ms = 500;  // the hub drops a PC's picture sooner than this after the last
    std::uint64_t lag_run = 16;
    std::uint64_t lag_gap_ms = 100;
    std::uint64_t lag_margin_ms = 500;
};

// sent: every picture every PC sent; received: what one console got, in
// order of arrival; watched: the PCs it watches.
PictureTally tally_pictures(const std::vector<PictureId>& sent, const std::set<std::string>& watched,
                            const std::vector<PictureId>& received, const TallyRules& rules);

}  // namespace kiv::bench
