/*
 * Runs a group of simulated PCs against a hub, or pairs them with it. For a run, Fleet::make()
 * loads every PC, start() puts them on a shared io_context served by several threads, and stop()
 * followed by wait_until_ended() winds them down. The PCs share one FleetShared with the options,
 * event log, picture and handshake gate. While they run, the calling thread waits on an io_context
 * of its own for signals, the time limit and typed commands. Pairing has no Fleet: its attempts
 * are coroutines on one thread.
 */
#include "kiv/sim_agent/fleet.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <ostream>
#include <thread>

#include "kiv/sim_agent/pairing_client.hpp"
#include "kiv/sim_agent/pc_identity.hpp"
#include "kiv/sim_agent/stdin_command.hpp"

namespace kiv::sim_agent {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Either every PC is set up or the whole call fails. Nothing connects until start().
kiv::Result<std::unique_ptr<Fleet>> Fleet::make(const SimOptions& options, std::shared_ptr<EventLog> events) {
    std::unique_ptr<Fleet> fleet(new Fleet());
    auto shared = std::make_shared<FleetShared>();
    shared->options = options;
    shared->events = std::move(events);
    shared->gate = std::make_shared<HandshakeGate>(fleet->io_.get_executor(), options.max_handshakes);
    if (options.picture_file) {
        auto picture = load_picture(*options.picture_file);
        if (!picture) return kiv::fail(picture.error());
        shared->picture = std::make_shared<const Picture>(std::move(*picture));
    } else {
        // Without a picture of its own a PC still answers a watch.
        shared->picture = std::make_shared<const Picture>(
            filler_picture(options.picture_format, options.picture_bytes.value_or(default_picture_bytes)));
    }
    fleet->shared_ = shared;
    // Reading and checking each PC's key and certificates is mostly OpenSSL
    // decoding, a millisecond or two per PC. Two threads, each taking every
    // other PC: OpenSSL 3.0's decoders share read-write locks, and more
    // threads only wait on them longer (2,000 PCs: 4.4 s on one, 3.6 s on
    // two, 5.2 s on eight).
    std::vector<kiv::Result<std::shared_ptr<SimPc>>> made(options.count, kiv::fail("not set up"));
    // i is the PC's place in this run, from 0, while setup.number is its PC number: with first 5,
    // i 2 is PC 7. The behaviours are chosen by i, so shares are cut from this run's PCs whatever
    // first is.
    auto set_up = [&](unsigned i) -> kiv::Result<std::shared_ptr<SimPc>> {
        PcSetup setup;
        setup.number = options.first + i;
        setup.device = device_info_for(options, setup.number);
        setup.folder = pc_folder(options.state_dir, setup.device.id);
        auto credentials = load_pc_credentials(setup.folder);
        if (!credentials) return kiv::fail(credentials.error().context("PC " + setup.device.id + " is not paired"));
        setup.credentials = std::move(*credentials);
        setup.ack = ack_behaviour_for(options, i);
        setup.takes_files = takes_files(options);
        setup.files = files_behaviour_for(options, i);
        return SimPc::make(fleet->io_, shared, std::move(setup));
    };
    // One thread below 32 PCs and two from there on: 31 / 16 is 1, 32 / 16 is 2, and 10 / 16 is 0,
    // which max raises to 1. At least one is needed, since the loop below steps by this number.
    const unsigned workers = std::min(2u, std::max(1u, options.count / 16));
    {
        // The threads are joined when this block ends, so every element of made is filled in
        // before it is read below.
        std::vector<std::jthread> setting_up;
        for (unsigned w = 0; w < workers; ++w) {
            setting_up.emplace_back([&, w] {
                // With two workers, one takes 0, 2, 4 and the other 1, 3, 5. No element is written
                // by both and the vector is never resized here, so it needs no lock.
                for (unsigned i = w; i < options.count; i += workers) made[i] = set_up(i);
            });
        }
    }
    // Going through the results in PC order makes the error the one of the lowest failing PC,
    // whichever thread finished first, and keeps pcs_ in number order.
    for (auto& pc : made) {
        if (!pc) return kiv::fail(pc.error());
        fleet->pcs_.push_back(std::move(*pc));
    }
    return fleet;
}

// The I/O threads must still run while the PCs wind down, so io_ is stopped only after the wait.
// The 10 seconds keep one stuck PC from blocking the destructor for good. For a fleet that was
// never started, as when make() fails, stop() and the wait return at once.
Fleet::~Fleet() {
    stop();
    wait_until_ended(Clock::now() + std::chrono::seconds(10));
    io_.stop();
    // The threads run io_, so they have to be gone before the members are destroyed.
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

void Fleet::start() {
    // A second start would count PCs as ended twice, and wait_until_ended() compares for equality.
    if (started_) return;
    started_ = true;
    for (auto& pc : pcs_) {
        // Each PC has to call this once when it ends. The lock is needed because the count is read
        // by the thread that waits.
        pc->start([this] {
            std::lock_guard guard(ended_lock_);
            ++ended_;
            ended_changed_.notify_all();
        });
    }
    // The threads come after the PCs are started, because run() returns as soon as the io_context
    // has no work.
    for (unsigned i = 0; i < shared_->options.threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Asks the PCs to end and does not wait for them; wait_until_ended() does that.
void Fleet::stop() {
    if (!started_) return;
    // Closing the gate makes a pending acquire() return false, so PCs queueing for a handshake end
    // now and do not wait for a slot.
    shared_->gate->close();
    for (auto& pc : pcs_) pc->stop();
}

// Returns true once every PC has ended. The condition is tested before any waiting, so a deadline
// of now is a plain poll.
bool Fleet::wait_until_ended(Clock::time_point deadline) {
    if (!started_) return true;
    std::unique_lock guard(ended_lock_);
    return ended_changed_.wait_until(guard, deadline, [this] { return ended_ == pcs_.size(); });
}

std::vector<std::string> Fleet::ids() const {
    std::vector<std::string> ids;
    for (const auto& pc : pcs_) ids.push_back(pc->id());
    return ids;
}

// An empty id means every PC. An id that no PC has does nothing and reports nothing.
void Fleet::raise_hand(std::string_view id, std::optional<std::string> note) {
    for (auto& pc : pcs_)
        if (id.empty() || pc->id() == id) pc->raise_hand(note);
}

void Fleet::lower_hand(std::string_view id) {
    for (auto& pc : pcs_)
        if (id.empty() || pc->id() == id) pc->lower_hand();
}

// Lifts the soft limit to the hard one, since a large fleet holds many sockets in one process. A
// failure is ignored and the run goes on with the limit it has.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

namespace {

// Waits for the duration, SIGINT/SIGTERM, a typed "stop" or the end of
// every PC, whichever comes first; hands typed on standard input go to the PCs.
void wait_for_the_end(Fleet& fleet, const SimOptions& options, std::ostream& err) {
    // This io_context is run by the calling thread alone, so the handlers below run one at a time
    // and share over and typed without a lock.
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer end(io, options.duration);
    asio::steady_timer poll(io);
    bool over = false;
    // A cancelled wait also calls its handler, with an error set, and that must not end the run.
    signals.async_wait([&](boost::system::error_code error, int) {
        if (!error) over = true;
    });
    end.async_wait([&](boost::system::error_code error) {
        if (!error) over = true;
    });
    // The end of the PCs is announced through a condition variable, which cannot wake this
    // io_context, so it is polled every 100 ms. The function re-arms the timer with itself until
    // over is set.
    std::function<void(boost::system::error_code)> check = [&](boost::system::error_code) {
        if (fleet.wait_until_ended(Clock::now())) over = true;
        if (over) return;
        poll.expires_after(std::chrono::milliseconds(100));
        poll.async_wait(check);
    };
    // Called once by hand to start the chain.
    check({});

    asio::posix::stream_descriptor input(io);
    std::string typed;
    std::function<void()> read_line = [&] {
        asio::async_read_until(input, asio::dynamic_buffer(typed), '\n',
                               [&](boost::system::error_code error, std::size_t size) {
                                   if (error) return;  // end of input: the run goes on
                                   // size counts up to and including the newline, but the buffer
                                   // may already hold more. With "raise all\nstop\n" it is 10, and
                                   // erasing just those characters leaves "stop\n" for the next
                                   // read.
                                   const std::string line = typed.substr(0, size);
                                   typed.erase(0, size);
                                   auto command = read_stdin_command(line);
                                   if (!command) {
                                       err << "kiv-sim-agent: type raise <id|all> [note], lower <id|all> or stop\n";
                                   } else if (command->kind == StdinCommand::Kind::raise) {
                                       fleet.raise_hand(command->target, command->note);
                                   } else if (command->kind == StdinCommand::Kind::lower) {
                                       fleet.lower_hand(command->target);
                                   } else {
                                       over = true;
                                   }
                                   read_line();
                               });
    };
    if (options.stdin_commands) {
        boost::system::error_code error;
        // The stream closes its descriptor when it is destroyed, so it gets a duplicate and the
        // process keeps its standard input. If this fails, the run goes on without typed commands.
        input.assign(::dup(STDIN_FILENO), error);
        if (error) err << "kiv-sim-agent: standard input cannot be read for commands: " << error.message() << '\n';
        else read_line();
    }
    while (!over && !io.stopped()) io.run_one();
}

}  // namespace

// Returns 0 when every PC ended in time, 1 when some had not 10 seconds after the stop, and 2 when
// the events file or the fleet could not be set up.
int run_command(const SimOptions& options, std::ostream& out, std::ostream& err) {
    raise_open_file_limit();
    auto events = EventLog::open(options.events_file);
    if (!events) {
        err << "kiv-sim-agent: " << events.error().full_text() << '\n';
        return 2;
    }
    auto fleet = Fleet::make(options, *events);
    if (!fleet) {
        err << "kiv-sim-agent: " << fleet.error().full_text() << '\n';
        return 2;
    }
    // Taken after Fleet::make(), so the reported seconds leave out loading the credentials but
    // include winding down.
    const auto started = Clock::now();
    (*fleet)->start();
    wait_for_the_end(**fleet, options, err);
    (*fleet)->stop();
    // Waiting before the summary lets the events the PCs write while ending into its counts.
    const bool ended = (*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(10));
    const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    out << (*events)->summary_line({{"command", "run"}, {"pcs", options.count}, {"seconds", seconds}}) << std::endl;
    return ended ? 0 : 1;
}

// Returns 0 when all PCs are paired, 1 when some are not, and 2 when the events file cannot be
// opened.
int pair_command(const SimOptions& options, std::ostream& out, std::ostream& err) {
    raise_open_file_limit();
    auto events = EventLog::open(options.events_file);
    if (!events) {
        err << "kiv-sim-agent: " << events.error().full_text() << '\n';
        return 2;
    }
    asio::io_context io;
    HandshakeGate gate(io.get_executor(), options.max_handshakes);
    // One deadline is shared by all attempts, so time spent queueing at the gate comes out of a
    // PC's own time.
    const auto deadline = Clock::now() + options.duration;
    const PairingTarget target{options.hub_host, options.hub_port, options.code, deadline};
    unsigned paired = 0;
    unsigned failed = 0;
    for (unsigned i = 0; i < options.count; ++i) {
        const unsigned number = options.first + i;
        auto device = device_info_for(options, number);
        auto folder = pc_folder(options.state_dir, device.id);
        // A PC that already has credentials counts as paired, so repeating the command after a
        // partial failure tries just the remaining ones.
        if (has_pc_credentials(folder)) {
            (*events)->write(device.id, "already_paired");
            ++paired;
            continue;
        }
        // The coroutine first runs in the loop further down, when this pass of the for loop is
        // over. That is why device and folder are copied into it, while the objects that outlast
        // the loop are taken by reference.
        asio::co_spawn(asio::make_strand(io),
                       [&, device, folder]() -> asio::awaitable<void> {
                           auto done = co_await pair_pc(target, device, folder, &gate, **events);
                           if (done) {
                               ++paired;
                           } else {
                               ++failed;
                               err << "kiv-sim-agent: " << device.id << ": " << done.error().full_text() << '\n';
                           }
                       },
                       asio::detached);
    }
    // One thread: the counters and the error stream need no lock.
    asio::steady_timer end(io, options.duration + std::chrono::seconds(5));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code error, int) {
        if (!error) io.stop();
    });
    // Five seconds beyond the attempts' own deadline, which leaves them time to report their
    // failures first.
    end.async_wait([&](boost::system::error_code error) {
        if (!error) io.stop();
    });
    while (paired + failed < options.count && !io.stopped()) io.run_one();
    out << (*events)->summary_line({{"command", "pair"}, {"pcs", options.count}, {"paired", paired}, {"failed", failed}})
        << std::endl;
    // Attempts cut short by a signal or the timer are in neither counter, so paired is compared
    // with the full count; failed being 0 would not prove success.
    return paired == options.count ? 0 : 1;
}

}  // namespace kiv::sim_agent
