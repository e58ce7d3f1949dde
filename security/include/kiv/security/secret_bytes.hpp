/*
 * Holds key bytes in a vector and calls wipe() on them at destruction and before an assignment
 * replaces them. Each copy is a separate buffer that its own destructor wipes.
 */
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kiv::security {

// Key material: wiped when dropped or replaced.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    // The new bytes are already in the by-value argument when wipe() runs, so self-assignment
    // keeps them.
    SecretBytes& operator=(SecretBytes other) noexcept {
        wipe();
        bytes_.swap(other.bytes_);
        return *this;
    }
    ~SecretBytes() { wipe(); }

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<const std::uint8_t> span() const { return bytes_; }

private:
    void wipe();
    std::vector<std::uint8_t> bytes_;
};

}  // namespace kiv::security
