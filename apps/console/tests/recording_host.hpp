// A command host for tests: spawned tasks run on threads of their own, as the
// runtime would run them, and a restart is counted instead of ending the test.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <kiv/console/commands.hpp>

namespace kiv::console {

class RecordingHost final : public CommandHost {
public:
    ~RecordingHost() override {
        for (auto& worker : workers_) worker.join();
    }
    void spawn(std::function<void()> task) override { workers_.emplace_back(std::move(task)); }
    void restart() override { ++restarts; }
    std::atomic<int> restarts = 0;

private:
    std::vector<std::thread> workers_;
};

}  // namespace kiv::console
