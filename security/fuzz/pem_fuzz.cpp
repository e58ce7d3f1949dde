// The PEM readers on any text: a DER or one of their texts, never a crash.
// What a reader returns, written again with to_pem, reads back equal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kiv/security/pem.hpp"

namespace {

using namespace kiv::security;

// The reader reports the kind and not the label, so this maps it back for to_pem. The switch has
// no default, which lets a compiler warn about a new kind; a value outside the enum aborts.
std::string_view label_of(PrivateKeyKind kind) {
    switch (kind) {
    case PrivateKeyKind::pkcs8: return "PRIVATE KEY";
    case PrivateKeyKind::rsa: return "RSA PRIVATE KEY";
    case PrivateKeyKind::ec: return "EC PRIVATE KEY";
    }
    std::abort();
}

// The sizes go first: std::equal with three iterators reads as many bytes from b as a has.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// All four readers get the same text, and a refusal by one does not stop the others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto der = load_certificate_pem(text)) {
        auto again = load_certificate_pem(to_pem("CERTIFICATE", *der));
        if (!again || *again != *der) std::abort();
    }
    if (auto key = load_private_key_pem(text)) {
        // The kind must survive as well as the bytes: an "EC PRIVATE KEY" that came back as pkcs8
        // would abort.
        auto again = load_private_key_pem(to_pem(label_of(key->kind), key->der.span()));
        if (!again || again->kind != key->kind || !same(again->der.span(), key->der.span())) std::abort();
    }
    if (auto der = load_certificate_request_pem(text)) {
        auto again = load_certificate_request_pem(to_pem("CERTIFICATE REQUEST", *der));
        if (!again || *again != *der) std::abort();
    }
    if (auto section = load_first_pem_section(text)) {
        // The label comes from the input here, so it is compared along with the bytes.
        auto again = load_first_pem_section(to_pem(section->label, section->der));
        if (!again || again->label != section->label || again->der != section->der) std::abort();
    }
    return 0;
}
