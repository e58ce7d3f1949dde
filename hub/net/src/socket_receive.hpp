#pragma once

// The receive a TLS session makes into its inbox, cheaper per record than a
// socket's async_receive on Asio's epoll reactor (Boost 1.81):
// - Asio tries every receive at once (a "speculative" recv) until one reads
//   nothing; with a PC reporting every 3 s that try fails with EAGAIN after
//   each report, a wasted system call per record. A receive that came back
//   short of its buffer emptied the socket, and the descriptor is registered
//   edge-triggered, so anything arriving later brings a new event: this one
//   tells the reactor so, and the next receive waits for that event.
// - A completion for a strand was posted to the io_context (the strand's
//   executor never blocks), so the io thread polled epoll once more before
//   the record was read. This one runs on the connection's strand at once,
//   inside the reactor's wake-up, as a completion for a plain io_context
//   executor would.
// Other Boost versions or reactors use the socket's own async_receive, and
// so does a build with KIV_HUB_PLAIN_RECEIVE (CMake says which one it built).

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/version.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#if !defined(KIV_HUB_PLAIN_RECEIVE) && BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_HAS_IOCP) && !defined(BOOST_ASIO_WINDOWS_RUNTIME)
#define KIV_HUB_DRAINING_RECEIVE 1
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#else
#define KIV_HUB_DRAINING_RECEIVE 0
#endif

namespace kiv::hub {

namespace receive_detail {

using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

#if KIV_HUB_DRAINING_RECEIVE
namespace ad = boost::asio::detail;

// The socket's implementation, which basic_socket keeps protected.
struct SocketAccess : boost::asio::ip::tcp::socket {
    static auto& implementation(boost::asio::ip::tcp::socket& socket) {
        return (socket.*(&SocketAccess::impl_)).get_implementation();
    }
};

// A receive that counts a short read as the socket drained.
template <class Handler, class IoExecutor>
class DrainingReceiveOp : public ad::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(DrainingReceiveOp);

    DrainingReceiveOp(ad::socket_type socket, boost::asio::mutable_buffer buffer, Handler& handler,
                      const IoExecutor& io_ex)
        : ad::reactor_op(boost::system::error_code(), &DrainingReceiveOp::do_perform, &DrainingReceiveOp::do_complete),
          socket_(socket),
          buffer_(buffer),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    static status do_perform(ad::reactor_op* base) {
        auto* o = static_cast<DrainingReceiveOp*>(base);
        if (!ad::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0, true, o->ec_,
                                                o->bytes_transferred_))
            return not_done;
        // Short, an end or a failure: nothing more is waiting.
        return o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
    }

    static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<DrainingReceiveOp*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler is moved out before the operation's memory is freed.
        ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                               o->bytes_transferred_);
        p.h = std::addressof(handler.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block b(ad::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    ad::socket_type socket_;
    boost::asio::mutable_buffer buffer_;
    Handler handler_;
    ad::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation, as the socket's own receive registers it.
class ReceiveCancellation {
public:
    ReceiveCancellation(ad::reactor* reactor, ad::reactor::per_descriptor_data* data, ad::socket_type socket)
        : reactor_(reactor), data_(data), socket_(socket) {}
    void operator()(boost::asio::cancellation_type_t type) {
        if (!!(type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                       boost::asio::cancellation_type::total)))
            reactor_->cancel_ops_by_key(socket_, *data_, ad::reactor::read_op, this);
    }

private:
    ad::reactor* reactor_;
    ad::reactor::per_descriptor_data* data_;
    ad::socket_type socket_;
};
#endif

}  // namespace receive_detail

// One per socket; the socket must outlive every receive started through it.
class SocketReceiver {
public:
    explicit SocketReceiver(boost::asio::ip::tcp::socket& socket) {
        if (const auto* strand = socket.get_executor().target<receive_detail::IoStrand>()) {
            inline_strand_.emplace(boost::asio::require(*strand, boost::asio::execution::blocking.possibly));
        }
#if KIV_HUB_DRAINING_RECEIVE
        auto& context = boost::asio::query(socket.get_executor(), boost::asio::execution::context);
        reactor_ = &boost::asio::use_service<receive_detail::ad::reactor>(context);
#endif
    }

    // Completes with the bytes read (fewer than the buffer holds when the
    // socket had fewer), or the failure; a zero-size buffer is not allowed.
    template <class Handler>
    void async_receive(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer, Handler&& handler) {
        if (inline_strand_) {
            start(socket, buffer, boost::asio::bind_executor(*inline_strand_, std::forward<Handler>(handler)));
        } else {
            start(socket, buffer, std::forward<Handler>(handler));
        }
    }

private:
    template <class Handler>
    void start(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer, Handler handler) {
#if KIV_HUB_DRAINING_RECEIVE
        namespace ad = receive_detail::ad;
        auto& impl = receive_detail::SocketAccess::implementation(socket);
        if (buffer.size() > 0 && (impl.state_ & ad::socket_ops::non_blocking) &&
            (impl.state_ & ad::socket_ops::stream_oriented)) {
            using IoExecutor = boost::asio::ip::tcp::socket::executor_type;
            using Op = receive_detail::DrainingReceiveOp<Handler, IoExecutor>;
            const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
            p.p = new (p.v) Op(impl.socket_, buffer, handler, socket.get_executor());
            if (slot.is_connected()) {
                p.p->cancellation_key_ = &slot.template emplace<receive_detail::ReceiveCancellation>(
                    reactor_, &impl.reactor_data_, impl.socket_);
            }
            reactor_->start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
            p.v = p.p = nullptr;
            return;
        }
#endif
        socket.async_receive(buffer, std::move(handler));
    }

    std::optional<receive_detail::IoStrand> inline_strand_;
#if KIV_HUB_DRAINING_RECEIVE
    receive_detail::ad::reactor* reactor_ = nullptr;
#endif
};

}  // namespace kiv::hub
