#pragma once

// N simulated PCs in one process: loads each PC's folder, runs them on a few
// I/O threads with paced handshakes, and stops them all at the end. The
// program's two commands, pair and run, are built on it.

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/sim_agent/event_log.hpp"
#include "kiv/sim_agent/options.hpp"
#include "kiv/sim_agent/sim_pc.hpp"

namespace kiv::sim_agent {

class Fleet {
public:
    // Fails before connecting anything when a folder is missing or unusable
    // or the picture cannot be read.
    static kiv::Result<std::unique_ptr<Fleet>> make(const SimOptions& options, std::shared_ptr<EventLog> events);
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;
    ~Fleet();

    void start();
    void stop();
    // True when every PC ended before the deadline.
    bool wait_until_ended(std::chrono::steady_clock::time_point deadline);

    std::vector<std::string> ids() const;
    // On demand; unknown ids are ignored. An empty id means every PC.
    void raise_hand(std::string_view id, std::optional<std::string> note);
    void lower_hand(std::string_view id);

private:
    Fleet() = default;

    boost::asio::io_context io_;
    std::shared_ptr<FleetShared> shared_;
    std::vector<std::shared_ptr<SimPc>> pcs_;
    std::vector<std::thread> threads_;
    std::mutex ended_lock_;
    std::condition_variable ended_changed_;
    std::size_t ended_ = 0;
    bool started_ = false;
};

// Raises the limit of open files to its hard limit, for large --count.
void raise_open_file_limit();

// The two commands as the program runs them: events to the options' file,
// the summary line to `out`, failures to `err`. They end by themselves after
// --duration, or earlier at SIGINT or SIGTERM (or once every PC ended).
int run_command(const SimOptions& options, std::ostream& out, std::ostream& err);
int pair_command(const SimOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kiv::sim_agent
