#pragma once

// Helpers of the agent-link tests: PC keys and certificate requests made
// with OpenSSL, a hub on a temporary data folder, running coroutines to
// completion, a recording WebSocket, PCs put into the device map with a live
// link, and reading back settings and audit rows.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/agents/agent_messages.hpp"
#include "kiv/hub/agents/agent_outbound.hpp"
#include "kiv/hub/agents/agent_session.hpp"
#include "kiv/hub/async/notify.hpp"
#include "kiv/hub/async/task.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/net/websocket.hpp"
#include "pc_key.hpp"
#include "test_support.hpp"

namespace kiv::hub::testing {

namespace asio = boost::asio;

inline protocol::DeviceInfo pc_info(const std::string& id) {
    return protocol::DeviceInfo{id, "host-" + id, "Debian 12", "1.0.0", std::nullopt, std::nullopt};
}

// An io_context with worker threads for the test's lifetime.
class Runtime {
public:
    explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the coroutine on the runtime and waits for its value.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::promise<T> promise;
        auto future = promise.get_future();
        // On a strand, as every task of the hub runs.
        asio::co_spawn(asio::make_strand(io_), std::move(task), [&promise](std::exception_ptr e, T value) {
            if (e) {
                promise.set_exception(e);
            } else {
                promise.set_value(std::move(value));
            }
        });
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish in time";
            std::abort();
        }
        return future.get();
    }
    void run(asio::awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
        run<int>([](asio::awaitable<void> t) -> asio::awaitable<int> {
            co_await std::move(t);
            co_return 0;
        }(std::move(task)), limit);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// A PC's session and its outbound task run on one connection strand, the
// only place their shared end is touched. A test that starts the outbound
// task on `strand` stands in for the session: it ends the session there too,
// and returns once that is done.
inline void end_session_on(const asio::any_io_executor& strand, const std::shared_ptr<AgentLinkEnd>& end) {
    std::promise<void> told;
    asio::post(strand, [&told, end] {
        end->session_done = true;
        end->session_notify.notify();
        told.set_value();
    });
    told.get_future().wait();
}

inline asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

// A WebSocket that records every write and whose reads wait until closed.
class RecordingWebSocket final : public WebSocket {
public:
    explicit RecordingWebSocket(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    struct Written {
        enum Kind { text, binary, close } kind;
        std::string data;
    };
    asio::any_io_executor executor() override { return ex_; }
    asio::awaitable<WsFrame> read() override {
        while (!aborted()) co_await abort_notify_.async_wait(asio::use_awaitable);
        co_return WsFrame{asio::error::operation_aborted, false, {}};
    }
    asio::awaitable<boost::system::error_code> write_text(std::string text) override {
        push({Written::text, std::move(text)});
        co_return fail_writes_ ? asio::error::broken_pipe : boost::system::error_code{};
    }
    asio::awaitable<boost::system::error_code> write_binary(
        std::shared_ptr<const std::vector<std::uint8_t>> bytes) override {
        push({Written::binary, std::string(bytes->begin(), bytes->end())});
        if (on_binary) on_binary();
        co_return boost::system::error_code{};
    }
    asio::awaitable<boost::system::error_code> close(std::uint16_t, std::string) override {
        push({Written::close, {}});
        co_return boost::system::error_code{};
    }
    void abort() override {
        {
            std::lock_guard lock(mutex_);
            aborted_ = true;
        }
        abort_notify_.notify();
        changed_.notify_all();
    }
    bool aborted() {
        std::lock_guard lock(mutex_);
        return aborted_;
    }
    // Waits until `count` writes exist or the socket was aborted.
    std::vector<Written> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return written_.size() >= count || aborted_; });
        return written_;
    }
    std::vector<Written> wait_aborted(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return aborted_; });
        return written_;
    }
    std::vector<Written> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    bool fail_writes_ = false;
    // Called after each binary write, on the writer's strand.
    std::function<void()> on_binary;

private:
    void push(Written w) {
        {
            std::lock_guard lock(mutex_);
            written_.push_back(std::move(w));
        }
        changed_.notify_all();
    }
    asio::any_io_executor ex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Written> written_;
    bool aborted_ = false;
    Notify abort_notify_;
};

// A PC entry with a live link whose queue the test drains itself.
struct FakePc {
    std::string id;
    std::shared_ptr<AgentQueue> queue;
};

inline FakePc add_online_pc(Hub& hub, asio::any_io_executor ex, const std::string& id,
                            std::set<std::string> features = {}, std::size_t capacity = agent_queue_capacity) {
    FakePc pc{id, std::make_shared<AgentQueue>(ex, capacity)};
    DeviceRecord record;
    record.view = device_from_info(pc_info(id), hub.now_ms());
    record.view.presence = protocol::Presence::online;
    AgentLink link;
    link.connection = hub.connection_counter.fetch_add(1);
    link.outgoing = pc.queue;
    link.watch = std::make_shared<WatchSender<std::optional<WatchWanted>>>(std::nullopt);
    link.presentation = std::make_shared<WatchSender<std::optional<PresentationForPc>>>(std::nullopt);
    link.features = std::move(features);
    record.link = std::move(link);
    hub.devices.put(std::move(record));
    return pc;
}

// How a fake agent answers each command.
struct AckPlan {
    enum Kind { ok, fail_with, fail_without, never, late };
    AckPlan(Kind k = ok, std::string e = {}, int late = 0) : kind(k), error(std::move(e)), late_ms(late) {}
    Kind kind;
    std::string error;
    int late_ms;
};

// Answers every command on the queue through the real ack path, until the
// queue closes.
inline std::optional<protocol::CommandAck> planned_ack(const protocol::HubMessage& message, const AckPlan& plan) {
    auto* command = std::get_if<protocol::HubMessage::Command>(&message.value);
    if (!command || plan.kind == AckPlan::never) return std::nullopt;
    protocol::CommandAck ack{command->command.id, true, std::nullopt};
    if (plan.kind == AckPlan::fail_with) {
        ack.ok = false;
        ack.error = plan.error;
    } else if (plan.kind == AckPlan::fail_without) {
        ack.ok = false;
    }
    return ack;
}

// Answers every command on the queue through the real ack path, until the
// queue closes.
inline asio::awaitable<void> fake_agent(std::shared_ptr<Hub> hub, FakePc pc, AckPlan plan) {
    bool open = true;
    while (open) {
        auto message = co_await pc.queue->receive();
        std::optional<protocol::CommandAck> ack;
        if (message) ack = planned_ack(*message, plan);
        open = message.has_value();
        if (ack && plan.kind == AckPlan::late) co_await sleep_ms(plan.late_ms);
        if (ack) handle_agent_message(*hub, pc.id, protocol::AgentMessage{protocol::AgentMessage::Ack{*ack}});
    }
}

struct AuditRow {
    std::string actor, action, targets;
    std::int64_t sent = 0, ok = 0;
    std::optional<std::string> detail;
};

inline std::vector<AuditRow> audit_rows(Hub& hub) {
    std::vector<AuditRow> rows;
    auto lock = hub.store->lock();
    auto stmt = lock->prepare("SELECT actor, action, targets, sent, ok, detail FROM audit ORDER BY id");
    if (!stmt) return rows;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int(3),
                        stmt->column_int(4), stmt->column_optional_text(5)});
    }
    return rows;
}

inline std::optional<std::string> setting(Hub& hub, std::string_view key) {
    auto value = read_setting(*hub.store, key);
    return value ? *value : std::nullopt;
}

inline std::shared_ptr<Hub> open_test_hub(const std::filesystem::path& dir,
                                          std::chrono::milliseconds command_timeout = std::chrono::seconds(5),
                                          std::shared_ptr<Clock> clock = nullptr) {
    HubConfig config;
    config.data_dir = dir;
    config.command_timeout = command_timeout;
    if (clock) config.clock = std::move(clock);
    auto hub = open_hub(std::move(config));
    if (!hub) {
        ADD_FAILURE() << hub.error().full_text();
        std::abort();
    }
    return *hub;
}

}  // namespace kiv::hub::testing
