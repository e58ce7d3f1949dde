/*
 * Works out what became of the pictures one console should have got. The expected list is built
 * from what the watched PCs sent inside the window, the received ones are ticked off against it,
 * and the rest is sorted by cause. An expected picture lands in exactly one of received, too_soon,
 * in_lag_runs and unexplained, so these four add up to `expected`; `unexpected` stands apart.
 */
#include "kiv/bench/picture_tally.hpp"

#include <algorithm>
#include <map>

namespace kiv::bench {

PictureTally tally_pictures(const std::vector<PictureId>& sent, const std::set<std::string>& watched,
                            const std::vector<PictureId>& received, const TallyRules& rules) {
    auto in_window = [&](const PictureId& id) { return id.taken_at_ms >= rules.from_ms && id.taken_at_ms <= rules.to_ms; };
    // Each PC's pictures in the order taken, to find the ones sent too soon.
    std::map<std::string, std::vector<std::uint64_t>> by_pc;
    for (const auto& id : sent) {
        if (watched.count(id.pc)) by_pc[id.pc].push_back(id.taken_at_ms);
    }
    struct Expected {
        PictureId id;
        bool too_soon = false;
        bool reached = false;
    };
    std::vector<Expected> expected;
    for (auto& [pc, times] : by_pc) {
        std::sort(times.begin(), times.end());
        for (std::size_t i = 0; i < times.size(); ++i) {
            const PictureId id{pc, times[i]};
            if (!in_window(id)) continue;
            // The previous picture counts even when it lies before the window, which is why the
            // gap is taken from the full list. With a shortest gap of 1000, times 5000 and 5900
            // mark the second one, as 900 < 1000.
            const bool soon = i > 0 && times[i] - times[i - 1] < rules.shortest_gap_ms;
            expected.push_back({id, soon, false});
        }
    }
    std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
        return a.id.taken_at_ms != b.id.taken_at_ms ? a.id.taken_at_ms < b.id.taken_at_ms : a.id.pc < b.id.pc;
    });
    std::map<PictureId, std::size_t> index;
    // Filled after the sort, since the positions it stores would be wrong once the elements move.
    for (std::size_t i = 0; i < expected.size(); ++i) index.emplace(expected[i].id, i);

    PictureTally tally;
    tally.expected = expected.size();
    for (const auto& id : received) {
        if (!in_window(id)) continue;
        auto it = index.find(id);
        // A second copy of a picture counts as unexpected, like one from a PC that is not watched.
        if (it == index.end() || expected[it->second].reached) {
            ++tally.unexpected;
            continue;
        }
        expected[it->second].reached = true;
        ++tally.received;
    }
    // Stretches of missing pictures close together in time, whatever reached
    // the console between them; the long ones, with their margins, are what a
    // lagging receiver loses. `expected` is in the order taken.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lag_spans;
    std::vector<std::uint64_t> missing;
    for (const auto& picture : expected) {
        if (!picture.reached) missing.push_back(picture.id.taken_at_ms);
    }
    for (std::size_t i = 0; i < missing.size();) {
        // A run grows while neighbours are at most lag_gap_ms apart. With a gap of 100, missing
        // times 10, 60, 150 and 400 give one run of three and then 400 alone.
        std::size_t end = i + 1;
        while (end < missing.size() && missing[end] - missing[end - 1] <= rules.lag_gap_ms) ++end;
        if (end - i >= rules.lag_run) {
            ++tally.lag_runs;
            const auto from = missing[i];
            // The times are unsigned, so a margin larger than the start is cut to 0 instead of
            // wrapping.
            lag_spans.emplace_back(from > rules.lag_margin_ms ? from - rules.lag_margin_ms : 0,
                                   missing[end - 1] + rules.lag_margin_ms);
        }
        i = end;
    }
    auto near_lag = [&](std::uint64_t taken) {
        return std::any_of(lag_spans.begin(), lag_spans.end(),
                           [&](const auto& span) { return taken >= span.first && taken <= span.second; });
    };
    for (const auto& picture : expected) {
        if (picture.reached) continue;
        // Tested first: a picture that is both too soon and near a lag run counts as too soon,
        // though it did help to form the run.
        if (picture.too_soon) ++tally.too_soon;
        else if (near_lag(picture.id.taken_at_ms)) ++tally.in_lag_runs;
        else ++tally.unexplained;
    }
    return tally;
}

}  // namespace kiv::bench
