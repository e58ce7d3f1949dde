#pragma once

// The manifest of a signed agent update package, as the operator's signer
// writes it and as the hub and the agents read it (read_json<Manifest>: a
// member given twice, a wrong type, a size that is not a whole unsigned
// number, or trailing text make the reader fail).

#include <cstdint>
#include <string>

namespace kiv::protocol {

struct Manifest {
    std::string name;
    std::string version;
    std::string arch;
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const Manifest&) const = default;
};

}  // namespace kiv::protocol
