/*
 * Reads and writes PEM text. The loaders share one line-by-line reader, each passing it a test for
 * the labels it wants, and get back the first matching section as decoded bytes or a plain
 * description of what went wrong. Most of them then prefix that description with the kind of item
 * they were looking for. Writing goes the other way, from bytes to wrapped base64 between two
 * marker lines.
 */
#include "kiv/security/pem.hpp"

#include <sodium.h>

#include <functional>

#include "kiv/security/base64.hpp"
#include "kiv/security/security_error.hpp"

namespace kiv::security {

namespace {

constexpr std::string_view begin_marker = "-----BEGIN ";
constexpr std::string_view end_marker = "-----END ";
constexpr std::string_view dashes = "-----";

// Drops spaces and tabs at both ends, so indented markers or trailing blanks do not break the
// marker tests.
std::string_view trim(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// Walks the text line by line (a line feed or a carriage return ends a
// line); the failure is the reader's description.
tl::expected<PemSection, std::string> read_pem(std::string_view text,
                                               const std::function<bool(std::string_view)>& wanted) {
    bool inside = false;
    std::string label;
    std::string base64;
    while (!text.empty()) {
        // A CR LF pair ends two lines, the second one empty. That is harmless: an empty line adds
        // nothing to a body and is skipped outside one.
        const auto end = text.find_first_of("\r\n");
        const std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!inside) {
            // Text outside a section is ignored, so notes before or between sections are allowed.
            if (!line.starts_with("-----BEGIN")) continue;
            if (!line.starts_with(begin_marker) || !line.ends_with(dashes) ||
                line.size() < begin_marker.size() + dashes.size())
                return tl::unexpected(std::string("malformed section start"));
            // What is left between the marker and the closing dashes: "-----BEGIN
            // CERTIFICATE-----" has 27 characters, less 11 and 5 leaves the 11 of CERTIFICATE.
            label = line.substr(begin_marker.size(), line.size() - begin_marker.size() - dashes.size());
            base64.clear();
            inside = true;
            continue;
        }
        if (line.starts_with("-----")) {
            // The end must repeat the opening label exactly. A second BEGIN inside a section lands
            // here too and is reported as a missing end.
            if (!line.starts_with(end_marker) || line.substr(end_marker.size()) != label + std::string(dashes))
                return tl::unexpected(std::string("section end missing"));
            inside = false;
            // The body's lines joined, read by the same strict reader as
            // signatures and keys: libsodium alone takes bytes above 0x7f.
            auto der = decode_base64(base64);
            if (!der) return tl::unexpected(std::string("invalid base64 content"));
            // The label is tested only after decoding, so bad base64 in a section nobody wants
            // still fails the whole read.
            if (wanted(label)) return PemSection{label, std::move(*der)};
            continue;
        }
        for (char c : line)
            if (c != ' ' && c != '\t') base64.push_back(c);
        // Checked after each line and before decoding, so the text held stays near the limit. Four
        // characters stand for three bytes: 64 characters count as 48.
        if (base64.size() / 4 * 3 > max_pem_section_bytes)
            return tl::unexpected(std::string("section is larger than 10 MB"));
    }
    if (inside) return tl::unexpected(std::string("section end missing"));
    return tl::unexpected(std::string("no items found"));
}

// Puts the item's name in front of the reader's text, giving for example "certificate: no items
// found".
template <class T>
kiv::Result<T> worded(tl::expected<T, std::string> read, const char* what) {
    if (!read) return fail(SecurityError::custom(std::string(what) + ": " + read.error()));
    return std::move(*read);
}

}  // namespace

kiv::Result<Der> load_certificate_pem(std::string_view pem) {
    auto read = read_pem(pem, [](std::string_view label) { return label == "CERTIFICATE"; });
    return worded(read.map([](PemSection s) { return std::move(s.der); }), "certificate");
}

kiv::Result<PrivateKeyDer> load_private_key_pem(std::string_view pem) {
    // Sections with other labels, such as the EC PARAMETERS that can precede an EC key, are passed
    // over. An encrypted key's label is not accepted either, so such a file ends in "no items
    // found".
    auto read = read_pem(pem, [](std::string_view label) {
        return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
    });
    return worded(read.map([](PemSection s) {
        const PrivateKeyKind kind = s.label == "PRIVATE KEY"       ? PrivateKeyKind::pkcs8
                                    : s.label == "RSA PRIVATE KEY" ? PrivateKeyKind::rsa
                                                                   : PrivateKeyKind::ec;
        PrivateKeyDer key{kind, SecretBytes(s.der)};
        std::fill(s.der.begin(), s.der.end(), 0);
        return key;
    }),
                  "private key");
}

kiv::Result<Der> load_certificate_request_pem(std::string_view pem) {
    auto read = read_pem(pem, [](std::string_view label) { return label == "CERTIFICATE REQUEST"; });
    return worded(read.map([](PemSection s) { return std::move(s.der); }), "certificate request");
}

// Takes any label and passes the reader's text on without a prefix.
kiv::Result<PemSection> load_first_pem_section(std::string_view pem) {
    auto read = read_pem(pem, [](std::string_view) { return true; });
    if (!read) return kiv::fail(read.error());
    return std::move(*read);
}

std::string to_pem(std::string_view label, std::span<const std::uint8_t> der) {
    // The length macro counts the terminating NUL: 48 bytes need 64 characters, so 65 are reserved
    // and one is cut off below.
    std::string base64(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), der.data(), der.size(), sodium_base64_VARIANT_ORIGINAL);
    base64.resize(base64.size() - 1);  // the terminating NUL
    std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
    // Lines hold 64 characters and the last takes the rest: 49 bytes give 68 characters, so lines
    // of 64 and 4. Empty input gives no body line.
    for (std::size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
    pem += "-----END " + std::string(label) + "-----\n";
    return pem;
}

}  // namespace kiv::security
