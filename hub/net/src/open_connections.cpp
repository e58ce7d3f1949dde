/*
 * Keeps a mutex-guarded map from id to abort callback. close_all runs the callbacks but leaves
 * their entries, so size falls only through remove, and wait_until_closed polls until it reads
 * zero.
 */
#include "open_connections.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::hub {

namespace asio = boost::asio;

std::uint64_t OpenConnections::add(std::function<void()> abort) {
    std::unique_lock lock(mutex_);
    const auto id = next_++;
    if (closing_) {
        // Called unlocked: an abort that reaches remove on this thread would lock the same
        // non-recursive mutex again.
        lock.unlock();
        abort();
        lock.lock();
    }
    aborts_.emplace(id, std::move(abort));
    return id;
}

void OpenConnections::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    aborts_.erase(id);
}

void OpenConnections::close_all() {
    std::vector<std::function<void()>> all;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        // Copied, so the callbacks can run without the lock even if remove erases their entries
        // meanwhile.
        for (auto& [id, f] : aborts_) all.push_back(f);
    }
    for (auto& f : all) f();
}

std::size_t OpenConnections::size() const {
    std::lock_guard lock(mutex_);
    return aborts_.size();
}

asio::awaitable<void> wait_until_closed(const std::shared_ptr<OpenConnections>& open) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (open->size() > 0) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace kiv::hub
