/*
 * Turns a security error into its kind and its readable text, and collects OpenSSL's queued errors
 * into one line. Both views of an error visit the same variant with one lambda per alternative.
 */
#include "kiv/security/security_error.hpp"

#include <openssl/err.h>

namespace kiv::security {

namespace {
// Merges several lambdas into one callable for std::visit. With no catch-all among them, a new
// alternative does not compile until it is handled in both visits.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

const kiv::ErrorKind& SecurityError::kind() const {
    // The return types are spelled out because a lambda would otherwise return the kind by value.
    return std::visit(Overload{
                          [](const CodeMismatch&) -> const kiv::ErrorKind& { return code_mismatch_kind; },
                          [](const Pairing&) -> const kiv::ErrorKind& { return pairing_kind; },
                          [](const Certificate&) -> const kiv::ErrorKind& { return certificate_kind; },
                          [](const Tls&) -> const kiv::ErrorKind& { return tls_kind; },
                          [](const Custom&) -> const kiv::ErrorKind& { return custom_kind; },
                          [](const File&) -> const kiv::ErrorKind& { return file_kind; },
                      },
                      value_);
}

std::string SecurityError::text() const {
    // std::visit needs one return type throughout; without the explicit one, the literal would
    // give a const char*.
    return std::visit(Overload{
                          [](const CodeMismatch&) -> std::string { return "pairing code did not match"; },
                          [](const Pairing& p) { return "pairing failed: " + p.what; },
                          [](const Certificate& c) { return "certificate error: " + c.what; },
                          [](const Tls& t) { return "TLS setup error: " + t.what; },
                          [](const Custom& c) { return c.text; },
                          [](const File& f) { return "file error: " + f.code.message(); },
                      },
                      value_);
}

std::string openssl_error_text(const char* fallback) {
    std::string text;
    // ERR_get_error removes what it returns, oldest first, so the queue is empty afterwards and a
    // second call gets only the fallback.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace kiv::security
