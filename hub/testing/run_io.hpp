#pragma once

// Driving an io_context by hand from a test, with a deadline instead of
// sleeps.

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>


namespace kiv::hub::testing {

// Runs the io_context in short slices until `done` holds; false after 10 s.
template <class Done>
bool run_until(boost::asio::io_context& io, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs what is ready now, and what that makes ready, without waiting for
// any time to pass.
inline void run_ready(boost::asio::io_context& io) {
    for (int round = 0; round < 1000; ++round) {
        io.restart();
        if (io.poll() == 0) return;
    }
    ADD_FAILURE() << "the io_context never became idle";
}

// Runs an io_context on two threads of its own until the end of the scope,
// for servers that a test's client talks to from the test's thread.
class IoThreads {
public:
    explicit IoThreads(boost::asio::io_context& io) : io_(io) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([&io] { io.run(); });
    }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;
    ~IoThreads() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

private:
    boost::asio::io_context& io_;
    std::vector<std::thread> threads_;
};

}  // namespace kiv::hub::testing
