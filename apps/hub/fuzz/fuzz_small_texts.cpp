// The small readers of outside text, each against what it promises:
//   0 from_hex: decoded bytes encode back to the text in lower case;
//   1 parse_filter: a filter that does not parse is "info", one that parses
//     holds one directive per non-empty piece and reads back equal;
//   2 parse_mac: an address prints back equal to the trimmed text, case and
//     separator aside;
//   3 cut_at_character: a prefix within the limit that never ends inside a
//     character of valid UTF-8, and the longest such;
//   4 os_release_value: a value is one line's rest, without quotes;
//   5 --trust-update-key: a key is 32 bytes (64 hex digits) or refused;
//   6 is_valid_utf8: agrees with the independent check below, and decoding
//     step by step stays inside the text;
//   7 origin_is_comparable: exactly the texts of bytes 0x20 to 0x7E.
//
// Input: one byte choosing the reader (modulo 8), then its text. For the cut
// two more bytes (big-endian) give the limit; for the release file one more
// byte picks the field and the file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <stdlib.h>

#include "hub_options.hpp"
#include "kiv/common/hex.hpp"
#include "kiv/common/log.hpp"
#include "kiv/common/utf8.hpp"
#include "kiv/hub/consoles/console_route.hpp"
#include "kiv/hub/discovery/discovery.hpp"
#include "kiv/hub/usage/usage_report.hpp"
#include "kiv/hub/agents/wake.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "oracle failed: %s\n", what);
    std::abort();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The release files live in one scratch folder for the whole run.
struct Scratch {
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "kiv-fuzz-os-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void check_hex(std::string_view text) {
    const auto bytes = kiv::from_hex(text);
    bool all_digits = text.size() % 2 == 0 && text.size() <= kiv::max_hex_digits;
    for (char c : text) all_digits = all_digits && is_hex_digit(c);
    if (bytes.has_value() != all_digits) fail("hex accepted exactly the even texts of hex digits within the limit");
    if (!bytes) return;
    if (bytes->size() * 2 != text.size()) fail("hex gives one byte per two digits");
    const std::string again = kiv::to_hex(*bytes);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (again[i] != lower(text[i])) fail("hex encodes back to the text in lower case");
    }
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t value = length == 1 ? c : c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            value = value << 6 | (next & 0x3f);
        }
        const std::uint32_t min = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

const char* level_name(kiv::log::Level level) {
    using kiv::log::Level;
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
        case Level::off: return "off";
    }
    return "?";
}

void check_filter(std::string_view text) {
    using kiv::log::Directive;
    using kiv::log::Filter;
    using kiv::log::Level;
    const Filter info{{Directive{"", Level::info}}};
    const Filter filter = kiv::log::parse_filter(text);
    // The grammar: pieces split at ",", each empty, a level, or a target
    // (no space, tab, "=" or ",") "=" a level, spaces around each part.
    auto is_level = [](std::string_view word) {
        std::string low;
        for (char c : word) low.push_back(lower(c));
        return low == "trace" || low == "debug" || low == "info" || low == "warn" || low == "error" || low == "off";
    };
    std::size_t pieces = 0;
    bool valid = is_valid_utf8(text);
    for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        const auto piece =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) {
            ++pieces;
            const auto equals = piece.find('=');
            if (equals == std::string_view::npos) {
                valid = valid && is_level(piece);
            } else {
                const auto target = trim(piece.substr(0, equals));
                valid = valid && is_level(trim(piece.substr(equals + 1))) && !target.empty() &&
                        target.find_first_of(" \t=,") == std::string_view::npos;
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!valid) {
        if (filter != info) fail("a filter that does not parse gives info");
        return;
    }
    // Accepted: one directive for every non-empty piece, written again it
    // reads back equal.
    if (filter.directives.size() != pieces) fail("a parsed filter holds one directive per piece");
    std::string written;
    for (const auto& d : filter.directives) {
        if (!written.empty()) written += ',';
        if (!d.target.empty()) written += d.target + "=";
        written += level_name(d.level);
    }
    if (kiv::log::parse_filter(written) != filter) fail("a parsed filter reads back equal");
}

void check_mac(std::string_view text) {
    const auto mac = kiv::hub::parse_mac(text);
    if (!mac) return;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.size() != 17) fail("a MAC is six pairs and five separators");
    const std::string printed = kiv::to_hex(std::span<const std::uint8_t>(mac->data(), mac->size()));
    for (std::size_t part = 0; part < 6; ++part) {
        if (lower(text[part * 3]) != printed[part * 2] || lower(text[part * 3 + 1]) != printed[part * 2 + 1]) {
            fail("a MAC prints back equal, case aside");
        }
        if (part < 5 && text[part * 3 + 2] != ':' && text[part * 3 + 2] != '-') fail("MAC separators");
    }
}

void check_cut(std::string_view input) {
    if (input.size() < 2) return;
    const std::size_t limit = std::size_t{static_cast<unsigned char>(input[0])} << 8 |
                              static_cast<unsigned char>(input[1]);
    const std::string_view text = input.substr(2);
    const std::string_view cut = kiv::hub::cut_at_character(text, limit);
    if (cut.data() != text.data() || cut.size() > text.size()) fail("a cut is a prefix");
    if (cut.size() > limit) fail("a cut stays within the limit");
    if (text.size() <= limit && cut.size() != text.size()) fail("a text within the limit stays whole");
    if (!is_valid_utf8(text)) return;
    auto starts_character = [&](std::size_t at) {
        return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
    };
    if (!starts_character(cut.size())) fail("a cut never splits a character");
    // The longest such prefix: no character boundary lies between the cut and the limit.
    for (std::size_t at = cut.size() + 1; at <= std::min(limit, text.size()); ++at) {
        if (starts_character(at)) fail("a cut is the longest prefix that fits");
    }
}

void check_os_release(std::string_view input) {
    if (input.empty()) return;
    const auto choice = static_cast<unsigned char>(input[0]);
    const std::string_view text = input.substr(1);
    const auto& folder = scratch().folder;
    kiv::hub::OsReleaseFiles files{folder / "os-release", folder / "lsb-release"};
    const bool in_lsb = (choice & 2) != 0;
    std::error_code ignored;
    fs::remove(in_lsb ? files.os_release : files.lsb_release, ignored);
    {
        std::ofstream out(in_lsb ? files.lsb_release : files.os_release, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) std::abort();
    }
    const auto which = (choice & 1) != 0 ? kiv::hub::OsField::version : kiv::hub::OsField::name;
    const auto value = kiv::hub::os_release_value(which, files);
    if (!value) return;
    if (value->find('\n') != std::string::npos || value->find('"') != std::string::npos) {
        fail("a release value is one line's rest without quotes");
    }
    if (value->size() >= text.size()) fail("a release value is part of the file");
}

void check_update_key(std::string_view text) {
    const std::string key(text);
    const auto parsed = kiv::hub_app::parse_hub_options({"--trust-update-key", key});
    const auto bytes = kiv::from_hex(key);
    const bool good = key.size() == 64 && bytes && bytes->size() == 32;
    if (parsed.options.has_value() != good) fail("a key is 64 hex digits or refused");
    if (!parsed.options) {
        if (parsed.error != "--trust-update-key takes 64 hex digits") fail("a refused key gets its reason");
        return;
    }
    if (parsed.options->update_keys.size() != 1) fail("one key given, one key kept");
    const std::string& base64 = parsed.options->update_keys.front();
    if (base64.size() != 44) fail("a key's base64 is 44 characters");
    unsigned char decoded[33] = {};
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(base64.data()), 44) != 33) {
        fail("a key's base64 decodes");
    }
    // 32 bytes take 44 characters with one "=": the decoder counts the pad byte too.
    if (base64[43] != '=' || base64[42] == '=') fail("a key is 32 bytes");
    if (!std::equal(bytes->begin(), bytes->end(), decoded)) fail("a key keeps its bytes");
}

void check_utf8(std::string_view text) {
    const bool valid = kiv::is_valid_utf8(text);
    if (valid != is_valid_utf8(text)) fail("the one UTF-8 check agrees with the independent one");
    bool every_step_valid = true;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = kiv::decode_utf8(text, i);
        if (step.length == 0 || i + step.length > text.size()) fail("a step stays inside the text");
        if (step.valid && (step.scalar > 0x10FFFF || (step.scalar >= 0xD800 && step.scalar <= 0xDFFF)))
            fail("a decoded value is a scalar value");
        every_step_valid = every_step_valid && step.valid;
        i += step.length;
    }
    if (every_step_valid != valid) fail("a text is valid exactly when every step is");
}

void check_origin(std::string_view text) {
    const bool visible = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (kiv::hub::origin_is_comparable(text) != visible) fail("an Origin is compared only when visible ASCII");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 0: check_hex(text); break;
        case 1: check_filter(text); break;
        case 2: check_mac(text); break;
        case 3: check_cut(text); break;
        case 4: check_os_release(text); break;
        case 5: check_update_key(text); break;
        case 6: check_utf8(text); break;
        case 7: check_origin(text); break;
    }
    return 0;
}
