/*
 * Free permits are counted in available_ and waiting handlers are parked in a list, both guarded
 * by one mutex. An acquire takes a permit at once when one is free and nobody queues; otherwise
 * its handler stays in the list until give_back hands it a permit or cancel takes it out. Whoever
 * removes a handler under the mutex is the one that completes it, so a grant and a cancellation
 * cannot both finish the same wait. Completions are started after the mutex is released.
 */
#pragma once

// A counting semaphore that serves waiters strictly in order of arrival.
// A permit is an RAII guard: dropping it gives the permit back. try_acquire
// never waits. A waiting acquire that is cancelled leaves the queue; a permit
// granted at that same moment travels inside the completion and is given back
// when the completion is dropped, so no permit is ever lost. Completions are
// posted to the waiter's executor.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kiv::hub {

class Semaphore;

class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept : owner_(std::move(other.owner_)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            // The permit held so far goes back before the new one is taken over; overwriting
            // owner_ directly would lose it.
            release();
            owner_ = std::move(other.owner_);
        }
        return *this;
    }
    ~SemaphorePermit() { release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    void release();

private:
    friend class Semaphore;
    explicit SemaphorePermit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Semaphore> owner_;
};

// Always held by shared_ptr: permits keep their semaphore alive.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, SemaphorePermit)>;

    // The constructor is private, so a semaphore starts out owned by a shared_ptr, which
    // shared_from_this needs.
    static std::shared_ptr<Semaphore> make(std::size_t permits) {
        return std::shared_ptr<Semaphore>(new Semaphore(permits));
    }

    std::optional<SemaphorePermit> try_acquire() {
        std::lock_guard lock(mutex_);
        if (available_ == 0 || !waiters_.empty()) return std::nullopt;
        --available_;
        return SemaphorePermit(shared_from_this());
    }

    template <class Token>
    auto async_acquire(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, SemaphorePermit)>(
            [self = shared_from_this()](auto handler) { self->start_acquire(Handler(std::move(handler))); },
            token);
    }

    boost::asio::awaitable<SemaphorePermit> acquire() {
        co_return co_await async_acquire(boost::asio::use_awaitable);
    }

    std::size_t available() const {
        std::lock_guard lock(mutex_);
        return available_;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

private:
    friend class SemaphorePermit;

    struct Waiter {
        std::uint64_t id;
        Handler handler;
    };

    explicit Semaphore(std::size_t permits) : available_(permits) {}

    // Callers must have released the mutex and taken the handler off the list, since it is
    // consumed here.
    static void complete(Handler handler, boost::system::error_code ec, SemaphorePermit permit) {
        // blocking.never keeps execute from running the handler inside the caller, which may be a
        // permit's destructor in the middle of other code.
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
                                 boost::asio::execution::blocking.never);
        ex.execute([h = std::move(handler), ec, p = std::move(permit)]() mutable {
            // The cancel hook set by start_acquire belongs to this wait alone, so it is cleared
            // before the handler runs and perhaps starts another wait on the same slot.
            auto slot = boost::asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec, std::move(p));
        });
    }

    void start_acquire(Handler handler) {
        std::unique_lock lock(mutex_);
        if (available_ > 0 && waiters_.empty()) {
            --available_;
            lock.unlock();
            complete(std::move(handler), {}, SemaphorePermit(shared_from_this()));
            return;
        }
        // The hook carries an id and not an iterator, so a cancel that comes after the entry has
        // gone finds no match instead of touching a dead element.
        const auto id = next_id_++;
        // Fetched before the handler is moved into the list, as the moved-from handler no longer
        // has the slot.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        waiters_.push_back(Waiter{id, std::move(handler)});
        if (slot.is_connected()) {
            // Weak, so that a hook left in a slot does not keep the semaphore alive.
            std::weak_ptr<Semaphore> weak = weak_from_this();
            slot.assign([weak, id](boost::asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel(id);
            });
        }
    }

    void cancel(std::uint64_t id) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id == id) {
                    // Without a match the handler stays empty and nothing is completed: the grant
                    // that took the entry first stands.
                    handler.swap(it->handler);
                    waiters_.erase(it);
                    break;
                }
            }
        }
        if (handler) complete(std::move(handler), boost::asio::error::operation_aborted, SemaphorePermit());
    }

    // With someone waiting, the permit passes straight to the front and the count does not move:
    // at 0 free and two waiting, one return leaves 0 free and one waiting.
    void give_back() {
        Handler next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                ++available_;
                return;
            }
            next.swap(waiters_.front().handler);
            waiters_.pop_front();
        }
        complete(std::move(next), {}, SemaphorePermit(shared_from_this()));
    }

    mutable std::mutex mutex_;
    // Raised only while waiters_ is empty, so a non-empty queue means that this is zero.
    std::size_t available_;
    std::uint64_t next_id_ = 0;
    std::list<Waiter> waiters_;
};

// Moving owner_ out first empties the permit, so a second release or the destructor gives nothing
// back twice. The local owner keeps the semaphore alive until give_back has returned.
inline void SemaphorePermit::release() {
    if (auto owner = std::move(owner_)) owner->give_back();
}

}  // namespace kiv::hub
