/*
 * Builds chains of error messages, reads them back from the newest link to the oldest, and ends
 * the process when an invariant is broken.
 */
#include "kiv/common/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace kiv {

Error::Error(std::string message, const ErrorKind* kind) { links_.push_back(Link{std::move(message), kind}); }

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
    links_.push_back(Link{std::move(message), nullptr});
    return std::move(*this);
}

std::string Error::full_text() const {
    std::string text;
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
        // The second test keeps the separator when the outermost message is empty: "" around "x"
        // gives ": x".
        if (!text.empty() || it != links_.rbegin()) text += ": ";
        text += it->message;
    }
    return text;
}

const Error::Link* Error::find_kind(const ErrorKind& kind) const {
    for (auto it = links_.rbegin(); it != links_.rend(); ++it)
        if (it->kind == &kind) return &*it;
    return nullptr;
}

void invariant_failed(std::string_view what) {
    // The precision bounds the read, since a string_view need not end in a null character.
    std::fprintf(stderr, "internal invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace kiv
