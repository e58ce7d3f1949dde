#pragma once

// The loop of a task that serves several sources through one wake-up: the
// console push task and the PC outbound task.

#include <cstddef>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/notify.hpp"

namespace kiv::hub {

// Serves `count` sources in passes while `running()` holds. Each pass gives
// every source one turn, starting at a random one so that none has priority;
// `serve(i)` reads source i without waiting and answers (as an awaitable)
// whether it had something. A pass ends early once `in_pass()` is false. A
// pass that found nothing waits until a source rings `ready`: a ring that
// came during the pass left a permit, so that wait returns at once and
// nothing is missed. Before that wait, `before_wait()` runs (a task that
// gathers what its passes produced sends it there); false from it ends the
// loop. True when `running()` turned false or `before_wait()` said false,
// false when the wait failed (the task was aborted).
template <class Serve, class Running, class InPass, class BeforeWait>
boost::asio::awaitable<bool> fair_select(Notify& ready, std::size_t count, Serve serve, Running running,
                                         InPass in_pass, BeforeWait before_wait) {
    std::minstd_rand random(std::random_device{}());
    while (running()) {
        bool any = false;
        const auto first = static_cast<std::size_t>(random() % count);
        for (std::size_t step = 0; step < count && in_pass(); ++step) {
            if (co_await serve((first + step) % count)) any = true;
        }
        if (!any && running()) {
            if (!co_await before_wait()) co_return true;
            auto [error] = co_await ready.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) co_return false;
        }
    }
    co_return true;
}

template <class Serve, class Running, class InPass>
boost::asio::awaitable<bool> fair_select(Notify& ready, std::size_t count, Serve serve, Running running,
                                         InPass in_pass) {
    auto nothing_to_send = []() -> boost::asio::awaitable<bool> { co_return true; };
    co_return co_await fair_select(ready, count, std::move(serve), std::move(running), std::move(in_pass),
                                   nothing_to_send);
}

// The same loop for a task whose sources are served without waiting and
// whose output gathers until it sends it: `serve(i)` takes from source i and
// answers whether it had something; after each turn, when `must_send()`
// holds, and before the task waits, `send()` (an awaitable) sends what
// gathered, and false from it ends the loop. Serving an item costs no
// suspension of its own. True when `running()` turned false or `send()` said
// false, false when the wait failed.
template <class Serve, class Running, class MustSend, class Send>
boost::asio::awaitable<bool> fair_select_gathering(Notify& ready, std::size_t count, Serve serve, Running running,
                                                   MustSend must_send, Send send) {
    std::minstd_rand random(std::random_device{}());
    while (running()) {
        bool any = false;
        const auto first = static_cast<std::size_t>(random() % count);
        for (std::size_t step = 0; step < count && running(); ++step) {
            if (serve((first + step) % count)) any = true;
            if (must_send() && !co_await send()) co_return true;
        }
        if (!any && running()) {
            if (!co_await send()) co_return true;
            auto [error] = co_await ready.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) co_return false;
        }
    }
    co_return true;
}

}  // namespace kiv::hub
