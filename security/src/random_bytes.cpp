/*
 * Fills a buffer from the kernel's random generator, or treats its absence as a broken invariant.
 */
#include "kiv/security/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kiv/common/error.hpp"

namespace kiv::security {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // May deliver fewer bytes than asked, so the loop continues from where it stopped.
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            kiv::invariant_failed(std::string("the OS random number generator is available: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace kiv::security
