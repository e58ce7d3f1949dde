/*
 * Reads JSON text into a flat document. nlohmann's SAX parser calls the builder for each value;
 * the builder appends nodes to one vector and text to one string, tied together by 32-bit offsets.
 * open_ holds the containers still being read, so that add can link a new node to its parent. A
 * callback that returns false stops the parse, and the error it recorded becomes the failure that
 * the caller gets.
 */
#include "kiv/protocol/json_document.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

namespace kiv::protocol::detail {
namespace {

// Member names are peer text; a failure names one only when it looks like a
// field name of ours, so a PIN or token never ends up in a log line.
bool looks_like_field_name(std::string_view name) {
    // last_sent passes; 4821, Token and an empty name do not.
    if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// The public callbacks carry the names and signatures that nlohmann's SAX interface calls, so they
// cannot be renamed. Each returns true to go on and false to stop.
class DocumentBuilder {
public:
    using json = nlohmann::json;

    explicit DocumentBuilder(std::size_t text_size) {
        doc_.texts_.reserve(text_size);
        // A guess of one node per eight bytes: 800 bytes reserve 101. The cap of 65,536 keeps a
        // long text from claiming a large block up front; the vector still grows past it.
        doc_.nodes_.reserve(std::min<std::size_t>(text_size / 8 + 1, 1 << 16));
    }

    bool null() {
        add(JsonKind::null);
        return true;
    }
    bool boolean(bool value) {
        // add runs before the subscript looks into the vector, so a reallocation inside add cannot
        // leave a stale reference.
        doc_.nodes_[add(JsonKind::boolean)].boolean = value;
        return true;
    }
    // nlohmann hands non-negative integers to number_unsigned and an integer
    // too large for 64 bits to number_float, which integer fields refuse.
    bool number_integer(json::number_integer_t value) {
        doc_.nodes_[add(JsonKind::negative_integer)].negative = value;
        return true;
    }
    bool number_unsigned(json::number_unsigned_t value) {
        doc_.nodes_[add(JsonKind::unsigned_integer)].unsigned_ = value;
        return true;
    }
    bool number_float(json::number_float_t value, const json::string_t& digits) {
        const std::uint32_t at = add(JsonKind::number);
        doc_.nodes_[at].number = value;
        // The digits are kept because the double may have rounded them.
        store_text(at, digits);
        return true;
    }
    bool string(json::string_t& value) {
        store_text(add(JsonKind::string), value);
        return true;
    }
    // The interface demands this callback, though nlohmann calls it only for its binary formats.
    bool binary(json::binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(JsonKind::object); }
    bool key(json::string_t& name) {
        // The name waits here until add gives it to the value that follows. An offset is kept, not
        // a pointer, since texts_ may move as it grows.
        pending_key_at_ = static_cast<std::uint32_t>(doc_.texts_.size());
        pending_key_size_ = static_cast<std::uint32_t>(name.size());
        doc_.texts_ += name;
        return true;
    }
    bool end_object() {
        // Checked at the close, when the members are all linked. Inner objects close first and so
        // are checked before the outer one.
        if (!members_unique(open_.back().node)) return false;
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(JsonKind::array); }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // Passes on just the position: nlohmann's own message quotes the text it last read, which
        // could be a PIN or token.
        if (error_.empty()) error_ = "not valid JSON at byte " + std::to_string(position);
        return false;
    }

    // Moves the document out, so the builder is spent afterwards.
    JsonDocument take() { return std::move(doc_); }
    const std::string& error() const { return error_; }

private:
    // A container still being read. last_child is 0 while it is empty, which is unambiguous
    // because node 0 is the root and never a child.
    struct Open {
        std::uint32_t node;
        std::uint32_t last_child;
    };

    bool fail_with(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    void store_text(std::uint32_t at, std::string_view text) {
        doc_.nodes_[at].text_at = static_cast<std::uint32_t>(doc_.texts_.size());
        doc_.nodes_[at].text_size = static_cast<std::uint32_t>(text.size());
        doc_.texts_ += text;
    }

    // Appends a node as the root, the next element, or the value of the
    // member whose name came last.
    std::uint32_t add(JsonKind kind) {
        const auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
        JsonNode& n = doc_.nodes_.emplace_back();
        n.kind = kind;
        if (!open_.empty()) {
            Open& parent = open_.back();
            // Looked up after emplace_back, which may move the nodes; an earlier reference would
            // dangle.
            JsonNode& p = doc_.nodes_[parent.node];
            if (p.kind == JsonKind::object) {
                // One pending name serves at any depth: in {"a":{"b":1}} the inner object takes a
                // as it opens, before b overwrites it.
                n.key_at = pending_key_at_;
                n.key_size = pending_key_size_;
            }
            if (parent.last_child == 0) {
                p.first_child = index;
            } else {
                // In [7,8] the array is node 0, 7 becomes its first_child as node 1, and 8 becomes
                // node 1's next_sibling as node 2.
                doc_.nodes_[parent.last_child].next_sibling = index;
            }
            parent.last_child = index;
            ++p.child_count;
        }
        return index;
    }

    bool open(JsonKind kind) {
        // With 127 containers open, one more would be level 128 and is refused before a node is
        // made for it.
        if (open_.size() + 1 > max_json_depth)
            return fail_with("nesting is " + std::to_string(max_json_depth + 1) + " levels deep");
        // add runs before the push, so the new container is linked to its parent and not to
        // itself.
        open_.push_back(Open{add(kind), 0});
        return true;
    }

    bool members_unique(std::uint32_t object) {
        // Small objects, every message's own, are checked pair by pair from
        // the stack; only large ones sort a copy of their names.
        constexpr std::size_t few = 16;
        std::array<std::string_view, few> few_keys;
        std::vector<std::string_view> many_keys;
        // 16 members take at most 120 comparisons and no allocation; 17 go to the sort.
        const bool small = doc_.nodes_[object].child_count <= few;
        if (!small) many_keys.reserve(doc_.nodes_[object].child_count);
        std::size_t count = 0;
        doc_.each_child(object, [&](std::uint32_t c) {
            // A view into texts_, valid here because nothing is appended during the check.
            const auto name = doc_.key(doc_.nodes_[c]);
            if (small) {
                few_keys[count++] = name;
            } else {
                many_keys.push_back(name);
            }
            return true;
        });
        std::string_view twice;
        bool found = false;
        if (small) {
            for (std::size_t i = 0; i < count && !found; ++i)
                for (std::size_t j = i + 1; j < count; ++j)
                    if (few_keys[i] == few_keys[j]) {
                        twice = few_keys[i];
                        found = true;
                        break;
                    }
        } else {
            // Sorting puts equal names side by side, so one pass finds a repeat.
            std::sort(many_keys.begin(), many_keys.end());
            for (std::size_t i = 1; i < many_keys.size(); ++i)
                if (many_keys[i] == many_keys[i - 1]) {
                    twice = many_keys[i];
                    found = true;
                    break;
                }
        }
        if (!found) return true;
        if (looks_like_field_name(twice)) return fail_with("member " + std::string(twice) + " given twice");
        return fail_with("a member given twice");
    }

    JsonDocument doc_;
    std::vector<Open> open_;
    std::uint32_t pending_key_at_ = 0;
    std::uint32_t pending_key_size_ = 0;
    std::string error_;
};

Result<JsonDocument> parse_json_document(std::string_view text) {
    // nlohmann skips a UTF-8 byte-order mark; the wire has none.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("not valid JSON at byte 1");
    // Offsets into the document are 32-bit.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) return fail("the text is too large to read");
    try {
        DocumentBuilder builder(text.size());
        // The last two arguments make the parser strict, so content after the value fails, and
        // refuse comments.
        const bool read = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                                    nlohmann::json::input_format_t::json, true, false);
        if (!read) return fail(builder.error().empty() ? std::string("not valid JSON") : builder.error());
        return builder.take();
    } catch (const std::bad_alloc&) {
        return fail("the text is too large to read");
    } catch (const std::exception&) {
        return fail("not valid JSON");
    }
}

}  // namespace kiv::protocol::detail
