#include "kiv/hub/core/pin_check_memory.hpp"

namespace kiv::hub {

PinCheckMemory::PinCheckMemory(std::size_t block_bytes, std::size_t kept_max)
    : block_bytes_(block_bytes), kept_max_(kept_max) {}

PinCheckMemory::Block PinCheckMemory::take() {
    auto kept = kept_.write([](std::vector<Block>& blocks) {
        Block block;
        if (!blocks.empty()) {
            block = std::move(blocks.back());
            blocks.pop_back();
        }
        return block;
    });
    // Allocated outside the lock: a new block is the slow case.
    return kept ? std::move(kept) : std::make_unique_for_overwrite<std::uint8_t[]>(block_bytes_);
}

void PinCheckMemory::give_back(Block block) {
    if (!block) return;
    kept_.write([&](std::vector<Block>& blocks) {
        if (blocks.size() < kept_max_) blocks.push_back(std::move(block));
    });
    // A block not kept is freed here, after the lock.
}

std::size_t PinCheckMemory::kept() const {
    return kept_.read([](const std::vector<Block>& blocks) { return blocks.size(); });
}

}  // namespace kiv::hub
