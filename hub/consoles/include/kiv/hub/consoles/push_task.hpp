#pragma once

// The only writer of a console's socket after the welcome: hub-wide events,
// the console's own replies, pictures of the PCs it sees, and the close when
// it did not sign in in time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/async/broadcast.hpp"
#include "kiv/hub/async/notify.hpp"
#include "kiv/hub/async/oneshot.hpp"
#include "kiv/hub/core/console_record.hpp"

namespace kiv::hub {

// The close the push task writes when the console did not sign in in time.
inline constexpr std::uint16_t log_in_sooner_code = 4001;
inline constexpr std::string_view log_in_sooner_reason = "Log in sooner.";

struct DeadlinePassed {};

// The session's handle on its push task: a stop request, and the notice
// that the task has ended, whatever ended it. Both sides run on the
// connection's strand.
struct PushFinished {
    bool stop_requested = false;
    bool done = false;
    Notify notify;
    // The push task's wake-up (PushSources::ready); stop() rings it.
    std::shared_ptr<Notify> ready;

    void stop() {
        stop_requested = true;
        if (ready) ready->notify();
    }
};

// Every source rings `ready` when it has something: the broadcast receivers
// are subscribed with it, the console's two queues and the deadline signal
// are made with it. The task waits on it whenever a pass found nothing.
struct PushSources {
    std::shared_ptr<Notify> ready;
    std::shared_ptr<BroadcastReceiver<protocol::ConsoleEvent>> events;
    std::unique_ptr<BroadcastReceiver<PcPicture>> pictures;
    OneshotReceiver<DeadlinePassed> deadline;
};

boost::asio::awaitable<void> console_push_task(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                               ConsoleRecord console, PushSources sources,
                                               std::shared_ptr<PushFinished> finished);

}  // namespace kiv::hub
