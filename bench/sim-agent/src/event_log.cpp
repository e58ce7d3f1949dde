/*
 * Records events as one JSON object per line in an optional file and counts them by name. write()
 * does both under one lock and then wakes the threads blocked in wait_for_count(). The readers
 * take the same lock, and summary_line() builds its closing line from a copy of the counts.
 */
#include "kiv/sim_agent/event_log.hpp"

#include <time.h>

namespace kiv::sim_agent {

// An existing file is emptied. Without a path the log still counts events and wakes waiters.
kiv::Result<std::shared_ptr<EventLog>> EventLog::open(const std::optional<std::filesystem::path>& path) {
    std::shared_ptr<EventLog> log(new EventLog());
    if (path) {
        log->out_.emplace(*path, std::ios::out | std::ios::trunc);
        if (!*log->out_) return kiv::fail("could not open the events file " + path->string());
    }
    return log;
}

std::uint64_t EventLog::monotonic_us() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds both become microseconds: 3 s and 250,000,000 ns give 3,250,000.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

void EventLog::write(std::string_view pc, std::string_view event, const EventFields& fields) {
    // The time is taken under the lock so that the file's lines are in time order.
    std::lock_guard guard(lock_);
    EventFields line = EventFields::object();
    line["t_us"] = monotonic_us();
    line["pc"] = pc;
    line["event"] = event;
    // The caller's fields come after the three fixed keys, so a field named "pc" would replace the
    // value set above.
    for (const auto& [key, value] : fields.items()) line[key] = value;
    // Texts from the hub may hold anything; replacing bad UTF-8 keeps the
    // line writable and one line.
    std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto found = counts_.find(event);
    if (found == counts_.end()) counts_.emplace(std::string(event), 1);
    else ++found->second;
    if (out_) {
        *out_ << text << '\n';
        // Flushed before the waiters are woken, so a thread that wakes for this event can already
        // read its line in the file.
        out_->flush();
    }
    written_.notify_all();
}

// Counts run from the opening of the log, so events written before the call count too. Returns
// false if the deadline passes first.
bool EventLog::wait_for_count(std::string_view event, std::uint64_t times,
                              std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock guard(lock_);
    return written_.wait_until(guard, deadline, [&] {
        auto found = counts_.find(event);
        return found != counts_.end() && found->second >= times;
    });
}

std::map<std::string, std::uint64_t> EventLog::counts() const {
    std::lock_guard guard(lock_);
    return {counts_.begin(), counts_.end()};
}

std::uint64_t EventLog::count(std::string_view event) const {
    std::lock_guard guard(lock_);
    auto found = counts_.find(event);
    return found == counts_.end() ? 0 : found->second;
}

std::string EventLog::summary_line(const EventFields& extra) const {
    EventFields line = EventFields::object();
    line["event"] = "summary";
    for (const auto& [key, value] : extra.items()) line[key] = value;
    EventFields counted = EventFields::object();
    // counts() takes the lock itself and returns a copy, so the lock is not held while the line is
    // built.
    for (const auto& [event, count] : counts()) counted[event] = count;
    line["counts"] = counted;
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kiv::sim_agent
