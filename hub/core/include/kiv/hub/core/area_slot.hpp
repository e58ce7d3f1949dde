#pragma once

// Where the Hub keeps one area's own state. Core names the type only; the
// area that owns it makes it on first use through its accessor, so a hub
// opened by any path (served, or a test's) has it, and core never sees its
// fields. A shared_ptr fixes the deleter where the type is complete, which
// lets the Hub destroy the state without knowing it.

#include <memory>
#include <mutex>

namespace kiv::hub {

template <class T>
class AreaSlot {
public:
    AreaSlot() = default;
    AreaSlot(const AreaSlot&) = delete;
    AreaSlot& operator=(const AreaSlot&) = delete;

    // The state, made by `make` the first time any thread asks.
    template <class Make>
    T& get(Make&& make) {
        std::call_once(made_, [&] { value_ = make(); });
        return *value_;
    }

private:
    std::once_flag made_;
    std::shared_ptr<T> value_;
};

}  // namespace kiv::hub
