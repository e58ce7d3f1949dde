#pragma once

// A strictly read JSON text, the first step of every reader. Reading refuses
// what the wire forbids before any field is looked at: invalid JSON, a
// byte-order mark, content after the value, a member given twice in any
// object, and nesting of 128 levels or more.
//
// The values sit in one flat array of small nodes, linked by index, with all
// texts in one buffer: a frame costs a few allocations whatever its shape.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/error.hpp"

namespace kiv::protocol::detail {

enum class JsonKind : std::uint8_t { null, boolean, negative_integer, unsigned_integer, number, string, array, object };

struct JsonNode {
    JsonKind kind = JsonKind::null;
    bool boolean = false;
    std::uint32_t text_at = 0;  // string content, or the digits of a number
    std::uint32_t text_size = 0;
    std::uint32_t key_at = 0;  // the member name, when the parent is an object
    std::uint32_t key_size = 0;
    std::uint32_t first_child = 0;  // 0: none (the root is never a child)
    std::uint32_t next_sibling = 0;
    std::uint32_t child_count = 0;
    std::int64_t negative = 0;    // JsonKind::negative_integer
    std::uint64_t unsigned_ = 0;  // JsonKind::unsigned_integer
    double number = 0;            // JsonKind::number
};

class JsonDocument {
public:
    static constexpr std::uint32_t root = 0;

    const JsonNode& node(std::uint32_t index) const { return nodes_[index]; }
    std::string_view text(const JsonNode& n) const { return std::string_view(texts_).substr(n.text_at, n.text_size); }
    std::string_view key(const JsonNode& n) const { return std::string_view(texts_).substr(n.key_at, n.key_size); }

    // Calls visit(index) for each element or member, in order, until it
    // returns false; gives false when stopped early.
    template <class Visit>
    bool each_child(std::uint32_t parent, Visit&& visit) const {
        for (std::uint32_t c = nodes_[parent].first_child; c != 0; c = nodes_[c].next_sibling)
            if (!visit(c)) return false;
        return true;
    }

    // The member of an object with this name, or 0.
    std::uint32_t member(std::uint32_t object, std::string_view name) const {
        for (std::uint32_t c = nodes_[object].first_child; c != 0; c = nodes_[c].next_sibling)
            if (key(nodes_[c]) == name) return c;
        return 0;
    }

private:
    friend class DocumentBuilder;
    std::vector<JsonNode> nodes_;
    std::string texts_;
};

// Deepest nesting that reads; the outermost object is level 1.
inline constexpr std::size_t max_json_depth = 127;

Result<JsonDocument> parse_json_document(std::string_view text);

}  // namespace kiv::protocol::detail
