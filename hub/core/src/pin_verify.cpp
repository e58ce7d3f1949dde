// Checking a PIN against its stored PHC string, with Argon2 running in memory
// kept between checks (pin_check_memory.hpp).

#include <argon2.h>
#include <sodium.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/pin_check_memory.hpp"

namespace kiv::hub {

namespace {

// The longest PHC string read: this hub writes 97 characters.
constexpr std::size_t phc_max_chars = 127;
constexpr std::size_t pin_block_bytes = 19456u * 1024u;

struct PhcHash {
    argon2_type type = Argon2_id;
    std::uint32_t memory_kib = 0;
    std::uint32_t passes = 0;
    std::uint32_t lanes = 0;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
};

std::optional<std::uint32_t> number_after(std::string_view field, std::string_view key) {
    if (!field.starts_with(key)) return std::nullopt;
    field.remove_prefix(key.size());
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc{} || end != field.data() + field.size() || field.empty()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::uint8_t>> unpadded_base64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size());
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>", the two last
// in unpadded base64; argon2i strings of version 19 are read too. Other
// variants and versions are refused (this hub never writes them).
std::optional<PhcHash> read_phc(std::string_view phc) {
    PhcHash parsed;
    if (phc.starts_with("$argon2id$v=19$")) {
        phc.remove_prefix(15);
    } else if (phc.starts_with("$argon2i$v=19$")) {
        parsed.type = Argon2_i;
        phc.remove_prefix(14);
    } else {
        return std::nullopt;
    }
    const auto salt_at = phc.find('$');
    if (salt_at == std::string_view::npos) return std::nullopt;
    const auto hash_at = phc.find('$', salt_at + 1);
    if (hash_at == std::string_view::npos) return std::nullopt;
    const auto costs = phc.substr(0, salt_at);
    const auto first_comma = costs.find(',');
    const auto second_comma = costs.find(',', first_comma == std::string_view::npos ? costs.size() : first_comma + 1);
    if (second_comma == std::string_view::npos) return std::nullopt;
    const auto memory = number_after(costs.substr(0, first_comma), "m=");
    const auto passes = number_after(costs.substr(first_comma + 1, second_comma - first_comma - 1), "t=");
    const auto lanes = number_after(costs.substr(second_comma + 1), "p=");
    auto salt = unpadded_base64(phc.substr(salt_at + 1, hash_at - salt_at - 1));
    auto hash = unpadded_base64(phc.substr(hash_at + 1));
    if (!memory || !passes || !lanes || !salt || !hash) return std::nullopt;
    parsed.memory_kib = *memory;
    parsed.passes = *passes;
    parsed.lanes = *lanes;
    parsed.salt = std::move(*salt);
    parsed.hash = std::move(*hash);
    return parsed;
}

PinCheckMemory& pin_check_memory() {
    // One block per check the queue lets run at once.
    static PinCheckMemory memory(pin_block_bytes, pin_check_threads(usable_cpus()));
    return memory;
}

// The block lent to the Argon2 run on this thread. The library's memory
// callbacks take no context, so the run's block is reached through here; it
// is set only for the length of one argon2_verify_ctx call.
struct LentBlock {
    std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
};
thread_local LentBlock lent;

int lend_memory(std::uint8_t** memory, std::size_t bytes) {
    // Costs larger than this hub writes get memory of their own.
    *memory = lent.data && bytes <= lent.bytes ? lent.data : static_cast<std::uint8_t*>(std::malloc(bytes));
    return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// The library has wiped the memory before it hands it back.
void take_memory_back(std::uint8_t* memory, std::size_t) {
    if (memory != lent.data) std::free(memory);
}

}  // namespace

bool verify_pin(std::string_view pin, std::string_view phc) {
    if (phc.size() > phc_max_chars || phc.find('\0') != std::string_view::npos) return false;
    auto parsed = read_phc(phc);
    if (!parsed) return false;
    std::string pin_bytes(pin);
    std::vector<std::uint8_t> computed(parsed->hash.size());
    argon2_context context{};
    context.out = computed.data();
    context.outlen = static_cast<std::uint32_t>(computed.size());
    context.pwd = reinterpret_cast<std::uint8_t*>(pin_bytes.data());
    context.pwdlen = static_cast<std::uint32_t>(pin_bytes.size());
    context.salt = parsed->salt.data();
    context.saltlen = static_cast<std::uint32_t>(parsed->salt.size());
    context.t_cost = parsed->passes;
    context.m_cost = parsed->memory_kib;
    context.lanes = parsed->lanes;
    context.threads = 1;  // lanes run one after another on this pool thread
    context.version = ARGON2_VERSION_13;
    context.allocate_cbk = lend_memory;
    context.free_cbk = take_memory_back;
    context.flags = ARGON2_DEFAULT_FLAGS;

    auto& memory = pin_check_memory();
    auto block = memory.take();
    lent = {block.get(), memory.block_bytes()};
    const int result = argon2_verify_ctx(&context, reinterpret_cast<const char*>(parsed->hash.data()), parsed->type);
    lent = {};
    memory.give_back(std::move(block));
    return result == ARGON2_OK;
}

}  // namespace kiv::hub
