#pragma once

// The loop of a task that serves several sources through one wake-up: the
// console push task and the PC outbound task.

#include <cstddef>
#include <random>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/notify.hpp"

namespace kiv::hub {

namespace detail {

// The loop behind the forms below. `serve(i)` answers a bool, or an
// awaitable of one; after each turn, while `must_send()` holds, `send()` runs.
template <class Serve, class Running, class InPass, class MustSend, class Send>
boost::asio::awaitable<bool> fair_select_loop(Notify& ready, std::size_t count, Serve& serve, Running& running,
                                              InPass& in_pass, MustSend& must_send, Send& send) {
    std::minstd_rand random(std::random_device{}());
    while (running()) {
        bool any = false;
        const auto first = static_cast<std::size_t>(random() % count);
        for (std::size_t step = 0; step < count && in_pass(); ++step) {
            const auto source = (first + step) % count;
            bool took = false;
            if constexpr (std::is_same_v<std::invoke_result_t<Serve&, std::size_t>, bool>) {
                took = serve(source);
            } else {
                took = co_await serve(source);
            }
            if (took) any = true;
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

}  // namespace detail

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
    auto never = [] { return false; };
    co_return co_await detail::fair_select_loop(ready, count, serve, running, in_pass, never, before_wait);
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
// answers (a plain bool) whether it had something; after each turn, when
// `must_send()` holds, and before the task waits, `send()` (an awaitable)
// sends what gathered, and false from it ends the loop. Serving an item
// costs no suspension of its own. True when `running()` turned false or
// `send()` said false, false when the wait failed.
template <class Serve, class Running, class MustSend, class Send>
boost::asio::awaitable<bool> fair_select_gathering(Notify& ready, std::size_t count, Serve serve, Running running,
                                                   MustSend must_send, Send send) {
    co_return co_await detail::fair_select_loop(ready, count, serve, running, running, must_send, send);
}

}  // namespace kiv::hub
