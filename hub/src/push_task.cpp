#include "kiv/hub/push_task.hpp"

#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/forget_console.hpp"
#include "kiv/hub/lab_views.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

// A source that is disarmed yields nothing until the pass is cancelled.
template <class T>
asio::awaitable<T> never() {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return T{};
}

bool admins_only(const protocol::ConsoleEvent& event) {
    return std::holds_alternative<protocol::ConsoleEvent::Pairing>(event.value) ||
           std::holds_alternative<protocol::ConsoleEvent::Users>(event.value) ||
           std::holds_alternative<protocol::ConsoleEvent::Usage>(event.value);
}

using DeadlineItem = tl::expected<DeadlinePassed, SenderGone>;
using EventItem = BroadcastItem<protocol::ConsoleEvent>;
using PictureItem = BroadcastItem<PcPicture>;

class Pusher {
public:
    Pusher(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws, ConsoleRecord console)
        : hub_(std::move(hub)), ws_(std::move(ws)), console_(std::move(console)) {}

    // False ends the task.
    asio::awaitable<bool> write(const protocol::ConsoleEvent& event) {
        co_return !(co_await send_event(*ws_, event));
    }

    // The sign-in check of broadcast items and pictures: the user when signed
    // in; on an ended session the console is forgotten and told.
    asio::awaitable<std::optional<ConsoleUser>> check(bool& alive) {
        auto state = hub_->auth->signed_in_user(*console_.user);
        if (auto* in = std::get_if<SignedIn>(&state)) co_return in->user;
        if (std::holds_alternative<SessionEnded>(state)) {
            forget_console(*hub_, console_.console_id);
            const protocol::ConsoleEvent signed_out{
                protocol::ConsoleEvent::SignedOut{std::string(protocol::signed_out_reason)}};
            alive = co_await write(signed_out);
        }
        co_return std::nullopt;
    }

    asio::awaitable<bool> event(EventItem item) {
        bool alive = true;
        auto user = co_await check(alive);
        if (!user) co_return alive;
        if (std::holds_alternative<Lagged>(item)) {
            const auto snapshot = device_snapshot(*hub_);
            co_return co_await write(snapshot);
        }
        auto& event = std::get<protocol::ConsoleEvent>(item);
        if (admins_only(event) && user->role != protocol::Role::admin) co_return true;
        co_return co_await write(event);
    }

    asio::awaitable<bool> picture(const PcPicture& picture) {
        bool alive = true;
        auto user = co_await check(alive);
        if (!user) co_return alive;
        bool sees = false;
        {
            std::lock_guard lock(hub_->watching_lock);
            sees = console_sees_pc(hub_->watching, console_.console_id, picture.device_id);
        }
        if (!sees || !picture.frame) co_return true;
        co_return !(co_await ws_->write_binary(picture.frame));
    }

    const std::shared_ptr<WebSocket>& ws() const { return ws_; }

private:
    std::shared_ptr<Hub> hub_;
    std::shared_ptr<WebSocket> ws_;
    ConsoleRecord console_;
};

}  // namespace

bool console_sees_pc(const Watching& watching, std::uint64_t console_id, const std::string& device_id) {
    auto it = watching.consoles.find(console_id);
    if (it == watching.consoles.end()) return false;
    const auto& watch = it->second;
    if (!watch.admin && !watching.class_running) return false;
    return watch.watched.count(device_id) > 0 || watch.live == device_id;
}

asio::awaitable<void> console_push_task(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                        ConsoleRecord console, PushSources sources,
                                        std::shared_ptr<PushFinished> finished) {
    // However the task ends, its queues close for their senders and the
    // session learns that it is over.
    struct OnEnd {
        ConsoleRecord& console;
        std::shared_ptr<PushFinished> finished;
        ~OnEnd() {
            console.replies->close();
            console.pictures->close();
            finished->done = true;
            finished->notify.notify();
        }
    } on_end{console, finished};

    Pusher pusher(hub, ws, console);
    auto ex = co_await asio::this_coro::executor;
    bool deadline_armed = true, replies_open = true, pictures_open = true;
    std::minstd_rand random(std::random_device{}());

    for (;;) {
        auto deadline = deadline_armed ? sources.deadline.recv() : never<DeadlineItem>();
        auto replies = replies_open ? console.replies->receive() : never<std::optional<protocol::ConsoleEvent>>();
        auto queued = pictures_open ? console.pictures->receive() : never<std::optional<PcPicture>>();
        // Named rather than temporaries of the awaited expression (GCC 12).
        auto deadline_op = asio::co_spawn(ex, std::move(deadline), asio::deferred);
        auto event_op = asio::co_spawn(ex, sources.events->recv(), asio::deferred);
        auto reply_op = asio::co_spawn(ex, std::move(replies), asio::deferred);
        auto picture_op = asio::co_spawn(ex, sources.pictures->recv(), asio::deferred);
        auto queued_op = asio::co_spawn(ex, std::move(queued), asio::deferred);
        auto group = asio::experimental::make_parallel_group(std::move(deadline_op), std::move(event_op),
                                                             std::move(reply_op), std::move(picture_op),
                                                             std::move(queued_op));
        auto [order, e0, deadline_item, e1, event_item, e2, reply_item, e3, picture_item, e4, queued_item] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) co_return;

        // Every source that delivered in this pass is handled, starting at a
        // random one so that none has priority.
        const std::array<bool, 5> ready{!e0, !e1, !e2, !e3, !e4};
        const auto first = static_cast<std::size_t>(random() % 5);
        for (std::size_t step = 0; step < 5; ++step) {
            const auto source = (first + step) % 5;
            if (!ready[source]) continue;
            switch (source) {
                case 0:
                    if (deadline_item) {
                        std::string reason(log_in_sooner_reason);
                        co_await ws->close(log_in_sooner_code, std::move(reason));
                        co_return;
                    }
                    deadline_armed = false;
                    break;
                case 1:
                    if (std::holds_alternative<Closed>(event_item)) co_return;
                    if (!co_await pusher.event(std::move(event_item))) co_return;
                    break;
                case 2:
                    if (!reply_item) {
                        replies_open = false;
                        break;
                    }
                    if (!co_await pusher.write(*reply_item)) co_return;
                    break;
                case 3:
                    if (std::holds_alternative<Closed>(picture_item)) co_return;
                    if (auto* picture = std::get_if<PcPicture>(&picture_item)) {
                        if (!co_await pusher.picture(*picture)) co_return;
                    }
                    break;
                case 4:
                    if (!queued_item) {
                        pictures_open = false;
                        break;
                    }
                    if (!co_await pusher.picture(*queued_item)) co_return;
                    break;
            }
        }
    }
}

}  // namespace kiv::hub
