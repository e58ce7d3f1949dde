#include "json_document.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include <nlohmann/json.hpp>

namespace kiv::protocol::detail {
namespace {

// Member names are peer text; a failure names one only when it looks like a
// field name of ours, so a PIN or token never ends up in a log line.
bool looks_like_field_name(std::string_view name) {
    if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

class TreeBuilder {
public:
    using json = nlohmann::json;

    bool null() { return place(JsonValue::Kind::null) != nullptr; }
    bool boolean(bool value) {
        JsonValue* v = place(JsonValue::Kind::boolean);
        v->boolean = value;
        return true;
    }
    // nlohmann hands non-negative integers to number_unsigned and an integer
    // too large for 64 bits to number_float, which integer fields refuse.
    bool number_integer(json::number_integer_t value) {
        JsonValue* v = place(JsonValue::Kind::negative_integer);
        v->negative = value;
        return true;
    }
    bool number_unsigned(json::number_unsigned_t value) {
        JsonValue* v = place(JsonValue::Kind::unsigned_integer);
        v->unsigned_ = value;
        return true;
    }
    bool number_float(json::number_float_t value, const json::string_t& digits) {
        JsonValue* v = place(JsonValue::Kind::number);
        v->number = value;
        v->text = digits;
        return true;
    }
    bool string(json::string_t& value) {
        JsonValue* v = place(JsonValue::Kind::string);
        v->text = std::move(value);
        return true;
    }
    bool binary(json::binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) {
        JsonValue* v = open(JsonValue::Kind::object);
        return v != nullptr;
    }
    bool key(json::string_t& name) {
        open_.back()->members.push_back(JsonMember{std::move(name), {}});
        return true;
    }
    bool end_object() {
        if (!members_unique(open_.back()->members)) return false;
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(JsonValue::Kind::array) != nullptr; }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (error_.empty()) error_ = "not valid JSON at byte " + std::to_string(position);
        return false;
    }

    JsonValue& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    bool fail_with(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    // Where the next value goes: the root, the next array element, or the
    // value of the member whose key came last. A container's address stays
    // put while it is open because its parent only grows after it closes.
    JsonValue* place(JsonValue::Kind kind) {
        JsonValue* v = &root_;
        if (!open_.empty()) {
            JsonValue* parent = open_.back();
            if (parent->kind == JsonValue::Kind::array) {
                parent->items.emplace_back();
                v = &parent->items.back();
            } else {
                v = &parent->members.back().value;
            }
        }
        v->kind = kind;
        return v;
    }

    JsonValue* open(JsonValue::Kind kind) {
        if (open_.size() + 1 > max_json_depth) {
            fail_with("nesting is " + std::to_string(max_json_depth + 1) + " levels deep");
            return nullptr;
        }
        JsonValue* v = place(kind);
        open_.push_back(v);
        return v;
    }

    bool members_unique(const std::vector<JsonMember>& members) {
        const std::string* twice = nullptr;
        if (members.size() <= 16) {
            for (std::size_t i = 0; i < members.size() && !twice; ++i)
                for (std::size_t j = i + 1; j < members.size(); ++j)
                    if (members[i].key == members[j].key) {
                        twice = &members[i].key;
                        break;
                    }
        } else {
            std::vector<const std::string*> keys;
            keys.reserve(members.size());
            for (const auto& m : members) keys.push_back(&m.key);
            std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
            for (std::size_t i = 1; i < keys.size(); ++i)
                if (*keys[i] == *keys[i - 1]) {
                    twice = keys[i];
                    break;
                }
        }
        if (!twice) return true;
        if (looks_like_field_name(*twice)) return fail_with("member " + *twice + " given twice");
        return fail_with("a member given twice");
    }

    JsonValue root_;
    std::vector<JsonValue*> open_;
    std::string error_;
};

}  // namespace

Result<JsonValue> parse_json_document(std::string_view text) {
    // nlohmann skips a UTF-8 byte-order mark; the wire has none.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("not valid JSON at byte 1");
    try {
        TreeBuilder builder;
        const bool read = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                                    nlohmann::json::input_format_t::json, true, false);
        if (!read) return fail(builder.error().empty() ? std::string("not valid JSON") : builder.error());
        return std::move(builder.root());
    } catch (const std::bad_alloc&) {
        return fail("the text is too large to read");
    } catch (const std::exception&) {
        return fail("not valid JSON");
    }
}

}  // namespace kiv::protocol::detail
