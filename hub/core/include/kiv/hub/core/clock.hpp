#pragma once

// Time as the hub sees it: wall-clock milliseconds for stored and shown times,
// a monotonic source for deadlines. Tests inject a ManualClock and drive every
// time rule (sessions, throttle windows, class age, pruning) by setting it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kiv::hub {

// Wall clock in ms since the Unix epoch; 0 when the clock reads before it.
std::uint64_t system_now_ms();

// The time from `since` to `now`; 0 when `since` lies ahead (the wall clock
// went back).
constexpr std::uint64_t age_ms(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t now_ms() const = 0;
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t now_ms() const override { return system_now_ms(); }
    std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told; wall and monotonic time move together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t start_ms = 1'700'000'000'000) : ms_(start_ms) {}
    std::uint64_t now_ms() const override { return ms_.load(); }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
    }
    void set_ms(std::uint64_t ms) { ms_ = ms; }
    void advance_ms(std::uint64_t ms) { ms_ += ms; }

private:
    std::atomic<std::uint64_t> ms_;
};

std::shared_ptr<Clock> system_clock();

}  // namespace kiv::hub
