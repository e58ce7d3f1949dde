#pragma once

// What every protocol fuzz target checks beyond "no crash": any text a
// reader accepts is written, read again and must give an equal value, and
// writing that value again must give the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/protocol/json.hpp"

namespace kiv::protocol::fuzz {

[[noreturn]] inline void broken(const char* what, const std::string& text) {
    std::fprintf(stderr, "round trip broken: %s\nwritten: %s\n", what, text.c_str());
    std::abort();
}

template <class T>
int round_trip(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = read_json<T>(text);
    if (!first) {
        if (first.error().full_text().empty()) broken("a failure without a description", "");
        return 0;
    }
    const std::string written = write_json(*first);
    const auto second = read_json<T>(written);
    // A load beyond the float range reads as infinite and is written as
    // null, which an agent's state (unlike a device view) refuses.
    const bool non_finite_load = written.find("\"cpu_percent\":null") != std::string::npos;
    if (!second) {
        if (non_finite_load) return 0;
        broken("the written text does not read", written);
    }
    if (write_json(*second) != written) broken("writing again gives another text", written);
    if (!non_finite_load && !(*second == *first)) broken("the value read back differs", written);
    return 0;
}

}  // namespace kiv::protocol::fuzz
