#pragma once

// Argon2's working memory for PIN checks, kept between checks. Mapping the
// 19 MB afresh for every check holds the process's memory-map lock long
// enough to stall the consoles' threads in the middle of a burst of wrong
// PINs; a kept block is only written, never mapped again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/hub/core/guarded.hpp"

namespace kiv::hub {

class PinCheckMemory {
public:
    using Block = std::unique_ptr<std::uint8_t[]>;

    // Blocks of `block_bytes`; at most `kept_max` of them are kept for reuse.
    PinCheckMemory(std::size_t block_bytes, std::size_t kept_max);

    // A kept block, else a new one.
    Block take();
    // Kept while fewer than kept_max are, else freed.
    void give_back(Block block);

    std::size_t block_bytes() const { return block_bytes_; }
    std::size_t kept() const;

private:
    const std::size_t block_bytes_;
    const std::size_t kept_max_;
    Guarded<std::vector<Block>> kept_{LockRank::alone, "PIN check memory lock"};
};

}  // namespace kiv::hub
