#pragma once

// Driving an io_context by hand from a test, with a deadline instead of
// sleeps.

#include <chrono>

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

}  // namespace kiv::hub::testing
