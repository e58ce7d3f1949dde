#pragma once

// The HTTP server's registry of open connections: what it must be able to
// close when it shuts down, and the wait until they are gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace kiv::hub {

class OpenConnections {
public:
    // Registers how to abort one connection; once closing, it is aborted at
    // once (and still registered until it lets go).
    std::uint64_t add(std::function<void()> abort);
    void remove(std::uint64_t id);
    // Aborts every registered connection and every one added from now on.
    void close_all();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    bool closing_ = false;
    std::map<std::uint64_t, std::function<void()>> aborts_;
};

// One connection's place in the registry, for as long as it lives.
class Registration {
public:
    Registration(std::shared_ptr<OpenConnections> open, std::function<void()> abort)
        : open_(std::move(open)), id_(open_->add(std::move(abort))) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { open_->remove(id_); }

private:
    std::shared_ptr<OpenConnections> open_;
    std::uint64_t id_;
};

// Waits until every registered connection is gone.
boost::asio::awaitable<void> wait_until_closed(const std::shared_ptr<OpenConnections>& open);

}  // namespace kiv::hub
