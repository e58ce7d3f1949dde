/*
 * Lets two devices that know the same short code agree on a key through symmetric SPAKE2 over
 * Ed25519. pairing_start makes a one-time secret and a message for the peer; pairing_finish takes
 * that state and the peer's message and derives a key and a context. A wrong code is not noticed
 * there: both sides simply get different keys. It shows when verify_pairing_tag checks a tag that
 * the peer made with pairing_tag, so the keys prove nothing before that check.
 */
#include "kiv/security/pairing.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "kiv/security/random_bytes.hpp"
#include "kiv/security/security_error.hpp"

namespace kiv::security {

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// The static makes the start run once, even with several threads. sodium_init gives 1 when the
// library was already started, so that counts as success too.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) kiv::invariant_failed("libsodium could not start");
}

// HKDF-SHA256 with an empty salt, as python3-spake2 derives its scalars.
std::array<std::uint8_t, 48> hkdf48(std::string_view input, std::string_view info) {
    std::array<std::uint8_t, 48> out{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once, even when
    // no context was made.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) kiv::invariant_failed("OpenSSL has no HKDF");
    // HKDF defines an absent salt as zero bytes of the hash length, 32 for SHA-256.
    std::uint8_t zero_salt[32] = {};
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(input.data()), input.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, zero_salt, sizeof zero_salt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    const int done = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (done != 1) kiv::invariant_failed("HKDF-SHA256 failed");
    return out;
}

// A big-endian integer of up to 64 bytes, reduced mod L, as libsodium's
// little-endian scalar.
Bytes32 reduce_big_endian(std::span<const std::uint8_t> big_endian) {
    // The input must not exceed 64 bytes. Reversed, it fills the low end: 48 bytes take places 0
    // to 47, and the zeros above leave the number unchanged.
    std::uint8_t wide[64] = {};
    std::reverse_copy(big_endian.begin(), big_endian.end(), wide);
    Bytes32 scalar;
    crypto_core_ed25519_scalar_reduce(scalar.data(), wide);
    // The unreduced bytes would give the scalar away, so they are wiped too.
    sodium_memzero(wide, sizeof wide);
    return scalar;
}

Bytes32 sha256(std::span<const std::uint8_t> bytes) {
    Bytes32 digest;
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Messages ordered bytewise; a prefix sorts first, equal keeps ours first.
bool sorts_before(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The length goes first as 8 big-endian bytes, 33 becoming seven zeros and 0x21. This fixes where
// each message ends, so two different pairs cannot run together into the same hash input.
void append_length_prefixed(crypto_hash_sha256_state& hash, std::span<const std::uint8_t> message) {
    std::uint8_t length[8];
    std::uint64_t n = message.size();
    for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<std::uint8_t>(n & 0xff);
    crypto_hash_sha256_update(&hash, length, sizeof length);
    crypto_hash_sha256_update(&hash, message.data(), message.size());
}

}  // namespace

namespace spake2 {

// 48 bytes are well above the group order of about 2^252, so reducing them leaves practically no
// bias in the scalar.
std::array<std::uint8_t, 32> password_scalar(std::string_view code) {
    ensure_sodium();
    auto derived = hkdf48(code, "SPAKE2 pw");
    Bytes32 scalar = reduce_big_endian(derived);
    OPENSSL_cleanse(derived.data(), derived.size());
    return scalar;
}

const std::array<std::uint8_t, 32>& symmetric_point() {
    // Derived from the seed "symmetric" the way python3-spake2 does (HKDF to
    // a y-coordinate, even x, times the cofactor); libsodium's own
    // hash-to-point functions give other points.
    static const Bytes32 point = {0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22,
                                  0xef, 0x43, 0x1c, 0xd8, 0xf5, 0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d,
                                  0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};
    return point;
}

}  // namespace spake2

// Both values are wiped when the keys go out of scope.
PairingKeys::~PairingKeys() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(context.data(), context.size());
}

PairingExchange::PairingExchange(PairingExchange&& other) noexcept { *this = std::move(other); }

PairingExchange& PairingExchange::operator=(PairingExchange&& other) noexcept {
    // Moving an object onto itself must skip the wipe, which would erase its own secret.
    if (this != &other) {
        live_ = other.live_;
        secret_ = other.secret_;
        password_point_ = other.password_point_;
        password_hash_ = other.password_hash_;
        message_ = other.message_;
        // The source loses its secrets and its live mark, so one exchange cannot be finished from
        // two objects.
        other.wipe();
    }
    return *this;
}

PairingExchange::~PairingExchange() { wipe(); }

// message_ stays, since pairing_start_with hands out a copy of it anyway.
void PairingExchange::wipe() {
    sodium_memzero(secret_.data(), secret_.size());
    sodium_memzero(password_point_.data(), password_point_.size());
    sodium_memzero(password_hash_.data(), password_hash_.size());
    live_ = false;
}

std::pair<PairingExchange, PairingMessage> pairing_start(std::string_view code) {
    std::array<std::uint8_t, 64> random;
    random_bytes(std::span<std::uint8_t>(random));
    auto started = pairing_start_with(code, random);
    // The secret scalar can be computed again from these bytes, so they must not outlive the call.
    sodium_memzero(random.data(), random.size());
    return started;
}

// The same code and random bytes give the same message, so the bytes must be fresh for each real
// exchange.
std::pair<PairingExchange, PairingMessage> pairing_start_with(std::string_view code,
                                                              std::span<const std::uint8_t, 64> random) {
    ensure_sodium();
    PairingExchange state;
    // Reducing 64 bytes, twice the scalar's size, spreads the secret almost evenly over the group.
    state.secret_ = reduce_big_endian(random);
    Bytes32 password = spake2::password_scalar(code);
    state.password_hash_ = sha256(bytes_of(code));

    Bytes32 secret_times_base;
    // Both fail only for a zero scalar, which 2^-252 odds never give.
    if (crypto_scalarmult_ed25519_base_noclamp(secret_times_base.data(), state.secret_.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(state.password_point_.data(), password.data(),
                                          spake2::symmetric_point().data()) != 0)
        kiv::invariant_failed("pairing scalar is zero");
    sodium_memzero(password.data(), password.size());

    // The message is one side byte and then a 32-byte point: the secret times the base point plus
    // the password times the symmetric point. The second term hides the first from anyone without
    // the code.
    state.message_[0] = pairing_side_symmetric;
    crypto_core_ed25519_add(state.message_.data() + 1, secret_times_base.data(), state.password_point_.data());
    state.live_ = true;
    // Copied before the state is moved into the result.
    PairingMessage message = state.message_;
    return {std::move(state), message};
}

kiv::Result<PairingKeys> pairing_finish(PairingExchange&& consumed, std::span<const std::uint8_t> peer) {
    // Taking the state over first means that a refused message uses up the exchange as well.
    // Another attempt needs a new pairing_start.
    PairingExchange state = std::move(consumed);
    // A second finish is a programming error, so it stops the program's normal flow instead of
    // giving a pairing error.
    if (!state.live_) kiv::invariant_failed("pairing exchange used twice");
    if (peer.size() != pairing_message_size) return fail(SecurityError::pairing("message has the wrong length"));
    if (peer[0] != pairing_side_symmetric) return fail(SecurityError::pairing("message is for the wrong side"));
    const std::uint8_t* peer_point = peer.data() + 1;
    // libsodium refuses points off the curve, of small order or outside the main subgroup; such
    // points could reveal something about the secret or force a known result.
    if (crypto_core_ed25519_is_valid_point(peer_point) != 1)
        return fail(SecurityError::pairing("message is not a valid point"));
    // Our own message sent back would pass the checks above although no peer took part.
    if (sodium_memcmp(peer_point, state.message_.data() + 1, 32) == 0)
        return fail(SecurityError::pairing("message repeats our own"));

    Bytes32 unblinded, shared;
    // With the same code this leaves the peer's secret y times the base point. Multiplied by our
    // secret x it gives xy times the base point, and the peer reaches the same from its side. With
    // another code the results differ.
    crypto_core_ed25519_sub(unblinded.data(), peer_point, state.password_point_.data());
    // Fails when the product is the identity, as when the peer sent exactly our password point.
    if (crypto_scalarmult_ed25519_noclamp(shared.data(), state.secret_.data(), unblinded.data()) != 0)
        return fail(SecurityError::pairing("message is not a valid point"));

    const std::span<const std::uint8_t> own_point(state.message_.data() + 1, 32);
    const std::span<const std::uint8_t> their_point(peer_point, 32);
    // Neither side is first or second by role, so the points are sorted to give both sides the
    // same hash input.
    const bool own_first = !sorts_before(their_point, own_point);
    const Bytes32 identity_hash = sha256(bytes_of(pairing_identity));

    PairingKeys keys;
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    // The order of these parts is fixed: password hash, identity hash, smaller point, larger
    // point, shared point. Both sides must keep it or their keys differ.
    crypto_hash_sha256_update(&hash, state.password_hash_.data(), 32);
    crypto_hash_sha256_update(&hash, identity_hash.data(), 32);
    crypto_hash_sha256_update(&hash, (own_first ? own_point : their_point).data(), 32);
    crypto_hash_sha256_update(&hash, (own_first ? their_point : own_point).data(), 32);
    crypto_hash_sha256_update(&hash, shared.data(), 32);
    crypto_hash_sha256_final(&hash, keys.key.data());
    sodium_memzero(shared.data(), shared.size());
    sodium_memzero(&hash, sizeof hash);

    const std::span<const std::uint8_t> own_message(state.message_);
    const bool own_message_first = !sorts_before(peer, own_message);
    // The state was wiped above and has to be started again for the second hash.
    crypto_hash_sha256_init(&hash);
    append_length_prefixed(hash, own_message_first ? own_message : peer);
    append_length_prefixed(hash, own_message_first ? peer : own_message);
    // The context covers both whole messages, side bytes included, and so ties later tags to this
    // one exchange.
    crypto_hash_sha256_final(&hash, keys.context.data());
    return keys;
}

// The MAC input is the label, a zero byte, the 32-byte context and the 32-byte payload hash, so a
// label of 5 characters gives 70 bytes. Different labels keep a tag made for one purpose from
// passing for another.
PairingTag pairing_tag(const PairingKeys& keys, std::string_view label, std::span<const std::uint8_t> payload) {
    const Bytes32 payload_hash = sha256(payload);
    std::string input(label);
    input.push_back('\0');
    input.append(reinterpret_cast<const char*>(keys.context.data()), keys.context.size());
    input.append(reinterpret_cast<const char*>(payload_hash.data()), payload_hash.size());
    PairingTag tag;
    unsigned int length = 0;
    HMAC(EVP_sha256(), keys.key.data(), static_cast<int>(keys.key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), tag.data(), &length);
    if (length != tag.size()) kiv::invariant_failed("HMAC-SHA256 gave a short tag");
    return tag;
}

kiv::Status verify_pairing_tag(const PairingKeys& keys, std::string_view label,
                               std::span<const std::uint8_t> payload, std::span<const std::uint8_t> received) {
    // The comparison below reads the full tag length from both sides, so a shorter input must stop
    // here. It gives the same error as a wrong tag.
    if (received.size() != PairingTag{}.size()) return fail(SecurityError::code_mismatch());
    const PairingTag expected = pairing_tag(keys, label, payload);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // show how much of a guess was right.
    if (CRYPTO_memcmp(expected.data(), received.data(), expected.size()) != 0)
        return fail(SecurityError::code_mismatch());
    return kiv::ok();
}

}  // namespace kiv::security
