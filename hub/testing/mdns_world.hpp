#pragma once

// The private mDNS world the Avahi tests start with start_mdns_services.sh
// (one per test process), and the reading of `avahi-browse -p` listings.

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::hub::testing {

// The namespace and state folder of this process's world.
inline std::string world_name() { return "kivmdns-" + std::to_string(::getpid()); }

inline std::string world_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + world_name();
}

// avahi-browse -p writes names with \DDD (decimal) and \. escapes.
inline std::string unescape_avahi(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool decimal = text[i] == '\\' && i + 3 < text.size() &&
                             std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                             std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                             std::isdigit(static_cast<unsigned char>(text[i + 3]));
        if (decimal) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3)))));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out.push_back(text[++i]);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One resolved instance of an `avahi-browse -rp` listing.
struct BrowsedService {
    std::string name;
    std::string host;
    std::string address;
    int port = 0;
};

// The resolved ("=") lines of a listing, in their order.
inline std::vector<BrowsedService> resolved_services(const std::string& listing) {
    std::vector<BrowsedService> found;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, ';')) fields.push_back(field);
        if (fields.size() < 9 || fields[0] != "=") continue;
        found.push_back(BrowsedService{unescape_avahi(fields[3]), fields[6], fields[7], std::stoi(fields[8])});
    }
    return found;
}

}  // namespace kiv::hub::testing
