#pragma once

// The one error type of the security library. Every fallible operation here
// returns a kiv::Result whose innermost link is a SecurityError's text,
// tagged with the kind of its variant, so a caller can still tell a wrong
// pairing code from a broken certificate after adding its own contexts.

#include <string>
#include <system_error>
#include <variant>

#include "kiv/common/error.hpp"

namespace kiv::security {

inline constexpr kiv::ErrorKind code_mismatch_kind{"code_mismatch"};
inline constexpr kiv::ErrorKind pairing_kind{"pairing"};
inline constexpr kiv::ErrorKind certificate_kind{"certificate"};
inline constexpr kiv::ErrorKind tls_kind{"tls"};
inline constexpr kiv::ErrorKind custom_kind{"custom"};
inline constexpr kiv::ErrorKind file_kind{"file"};

class SecurityError {
public:
    struct CodeMismatch {};
    struct Pairing {
        std::string what;
    };
    struct Certificate {
        std::string what;
    };
    struct Tls {
        std::string what;
    };
    struct Custom {
        std::string text;
    };
    struct File {
        std::error_code code;
    };
    using Variant = std::variant<CodeMismatch, Pairing, Certificate, Tls, Custom, File>;

    SecurityError(Variant value) : value_(std::move(value)) {}

    static SecurityError code_mismatch() { return {CodeMismatch{}}; }
    static SecurityError pairing(std::string what) { return {Pairing{std::move(what)}}; }
    static SecurityError certificate(std::string what) { return {Certificate{std::move(what)}}; }
    static SecurityError tls(std::string what) { return {Tls{std::move(what)}}; }
    static SecurityError custom(std::string text) { return {Custom{std::move(text)}}; }
    static SecurityError file(std::error_code code) { return {File{code}}; }
    static SecurityError file_from_errno(int error_number) { return file({error_number, std::system_category()}); }

    const Variant& value() const { return value_; }
    const kiv::ErrorKind& kind() const;
    std::string text() const;

    // The innermost link of a project error: this text, with this kind.
    kiv::Error to_error() const { return kiv::Error(text(), kind()); }
    operator kiv::Error() const { return to_error(); }

private:
    Variant value_;
};

inline tl::unexpected<kiv::Error> fail(const SecurityError& error) { return tl::unexpected(error.to_error()); }

// OpenSSL's queued errors as one line (and the queue emptied), or `fallback`
// when nothing was queued.
std::string openssl_error_text(const char* fallback);

}  // namespace kiv::security
