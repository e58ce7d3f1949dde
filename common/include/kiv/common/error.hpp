#pragma once

// Errors as values: an Error is a chain of messages, outermost context first,
// with an optional kind on any link so callers can tell failures apart
// (is_unreachable, a pairing code mismatch, ...) after contexts were added.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace kiv {

// A kind is identified by the address of its one instance; declare each as an
// `inline constexpr ErrorKind` so every translation unit sees the same object.
struct ErrorKind {
    std::string_view name;
};

// Made only by the step that opens a connection to a hub: nothing answered at
// that address, or answering took too long.
inline constexpr ErrorKind unreachable_kind{"unreachable"};

class Error {
public:
    struct Link {
        std::string message;
        const ErrorKind* kind = nullptr;
    };

    explicit Error(std::string message, const ErrorKind* kind = nullptr);
    Error(std::string message, const ErrorKind& kind) : Error(std::move(message), &kind) {}

    // Wraps this error in an outer context: "context: cause".
    Error context(std::string message) const&;
    Error context(std::string message) &&;

    // Every message, outermost first, joined by ": ".
    std::string full_text() const;
    // The innermost cause's message alone.
    const std::string& root_message() const { return links_.front().message; }
    const std::string& outer_message() const { return links_.back().message; }

    // The first link of this kind, walking from the outermost inwards.
    const Link* find_kind(const ErrorKind& kind) const;
    bool has_kind(const ErrorKind& kind) const { return find_kind(kind) != nullptr; }

    const std::vector<Link>& links() const { return links_; }

private:
    // Stored innermost first so that adding a context is a push_back.
    std::vector<Link> links_;
};

inline bool is_unreachable(const Error& error) { return error.has_kind(unreachable_kind); }

// tl::expected with a context() that wraps the error, so a caller can write
// `return store.write(x).context("could not write the audit trail");`.
template <class T>
class Result : public tl::expected<T, Error> {
public:
    using Base = tl::expected<T, Error>;
    using Base::Base;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}

    Result context(std::string message) && {
        if (!this->has_value()) return tl::unexpected(std::move(this->error()).context(std::move(message)));
        return std::move(*this);
    }
    Result context(std::string message) const& {
        if (!this->has_value()) return tl::unexpected(this->error().context(std::move(message)));
        return *this;
    }
};

using Status = Result<void>;

// Shorthands for failing: `return fail("member request_id given twice");`
inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error(std::move(message))); }
inline tl::unexpected<Error> fail(std::string message, const ErrorKind& kind) {
    return tl::unexpected(Error(std::move(message), kind));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected(std::move(error)); }

inline Status ok() { return {}; }

// Ends the process at once: a broken internal invariant, never bad input.
[[noreturn]] void invariant_failed(std::string_view what);

}  // namespace kiv
