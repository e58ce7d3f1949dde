#pragma once

// A wake-up shared by many sources that also keeps which of them rang it.
// A task waiting on a thousand one-shots looks only at those whose tags it
// takes, instead of polling every one of them after each wake-up.

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "kiv/hub/async/notify.hpp"

namespace kiv::hub {

class ReadyTags {
public:
    // Called by a source that settled; its tag is kept until taken.
    void mark(std::size_t tag) {
        {
            std::lock_guard lock(mutex_);
            tags_.push_back(tag);
        }
        notify_.notify();
    }

    // A wake-up that names no source (a timer).
    void ring() { notify_.notify(); }

    // The tags marked since the last take, in the order they were marked.
    std::vector<std::size_t> take() {
        std::vector<std::size_t> taken;
        std::lock_guard lock(mutex_);
        taken.swap(tags_);
        return taken;
    }

    template <class Token>
    auto async_wait(Token&& token) {
        return notify_.async_wait(std::forward<Token>(token));
    }

private:
    std::mutex mutex_;
    std::vector<std::size_t> tags_;
    Notify notify_;
};

}  // namespace kiv::hub
