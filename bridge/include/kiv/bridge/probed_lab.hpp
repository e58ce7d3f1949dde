#pragma once

// Which lab answered at an address: its authority's certificate as the probe
// wrote it, the full fingerprint that keys the pins, and the short one that
// people compare.

#include <string>

namespace kiv::bridge {

struct ProbedLab {
    std::string ca_pem;       // CERTIFICATE, 64-character lines, each ended by "\r\n"
    std::string digest;       // 64 lowercase hex digits
    std::string fingerprint;  // 8 groups of 4 hex digits

    bool operator==(const ProbedLab&) const = default;
};

}  // namespace kiv::bridge
