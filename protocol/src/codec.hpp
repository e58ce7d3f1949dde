/*
 * Converts between C++ values and JSON text by choosing a branch for each type at compile time and
 * recursing into members, elements and alternatives. Writing appends to one JsonWriter as it goes;
 * reading first parses the whole text into a JsonDocument, then walks its nodes by index. A read
 * failure travels back up as a Status, and records, lists and unions each add context, so the
 * final error tells where it arose. The templates are instantiated per type by the macro at the
 * end, in the source file that includes this header.
 */
#pragma once

// The one reader and the one writer of the protocol, driven by the field
// lists of records.hpp. Every type is handled by its C++ kind: texts,
// booleans, the integer widths, 32-bit floats, lists, optionals, text
// enumerations, records and tagged unions.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "kiv/protocol/json_document.hpp"
#include "json_writer.hpp"
#include "kiv/common/error.hpp"
#include "kiv/protocol/json.hpp"
#include "records.hpp"

namespace kiv::protocol::detail {

// ---- writing ----

template <class T>
void write_value(JsonWriter& w, const T& value);

// The parameter first is true while the object is still empty. A union passes false because its
// tag is already written, so each field brings its own leading comma and a variant without fields
// leaves no stray one.
template <class R>
void write_fields(JsonWriter& w, const R& record, bool first) {
    // The fold over the comma operator runs left to right, which is what keeps the members in
    // declared order.
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                const auto& member = record.*(f.member);
                // The absence test comes before the comma is written, so a left-out member leaves
                // no trace. An absent optional under another rule goes on to write_value and is
                // written as null.
                if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
                    if (f.rule == Rule::left_out_when_absent && !member) return;
                }
                if (!first) w.raw(',');
                first = false;
                w.key(f.name);
                write_value(w, member);
            };
            (void)one;  // field-less variants
            (one(field), ...);
        },
        RecordTraits<R>::fields);
}

// The bool branch must come before the integer ones, because bool is an integral type too and
// would otherwise be written as a number.
template <class T>
void write_value(JsonWriter& w, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_same_v<T, float>) {
        w.f32(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.signed_integer(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.unsigned_integer(value);
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            write_value(w, *value);
        } else {
            w.null();
        }
    } else if constexpr (IsVector<T>::value) {
        w.raw('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) w.raw(',');
            first = false;
            write_value(w, element);
        }
        w.raw(']');
    } else if constexpr (EnumType<T>) {
        // The enumerator's number is its position in the texts, so both must keep the same order:
        // PowerAction::log_out is 2 and takes the third text. The bound is tested first because a
        // value cast from a stray number would index past the end.
        const auto index = static_cast<std::size_t>(value);
        if (index >= EnumTraits<T>::texts.size()) invariant_failed("protocol types serialize");
        w.string(EnumTraits<T>::texts[index]);
    } else if constexpr (UnionType<T>) {
        std::visit(
            [&](const auto& alternative) {
                using Alternative = std::remove_cvref_t<decltype(alternative)>;
                // Tag and fields share one object. A field named like the tag key would make a
                // member given twice, which the reader refuses.
                w.raw('{');
                w.key(UnionTraits<T>::tag_key);
                w.string(RecordTraits<Alternative>::tag);
                write_fields(w, alternative, false);
                w.raw('}');
            },
            value.value);
    } else {
        static_assert(RecordType<T>, "no JSON form for this type");
        w.raw('{');
        write_fields(w, value, true);
        w.raw('}');
    }
}

// ---- reading ----

inline Status expected(const char* what) { return fail(std::string("expected ") + what); }

// Gives the wording for a failed integer read: 70000 for a std::uint16_t member yields "expected
// an unsigned 16-bit integer". Another integer width needs its own line here.
template <class T>
constexpr const char* integer_kind_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "an unsigned 8-bit integer";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "an unsigned 16-bit integer";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "an unsigned 32-bit integer";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "an unsigned 64-bit integer";
    if constexpr (std::is_same_v<T, std::int16_t>) return "a signed 16-bit integer";
}

// Only integers written without fraction or exponent count; nlohmann gives
// those (and nothing else) to the integer callbacks.
template <class T>
Status read_integer(const JsonNode& j, T& out) {
    using Limits = std::numeric_limits<T>;
    // The range is tested before the cast, which would otherwise wrap silently. For std::int16_t
    // 32767 passes and 32768 fails; the negative branch below accepts down to -32768.
    if (j.kind == JsonKind::unsigned_integer && j.unsigned_ <= static_cast<std::uint64_t>(Limits::max())) {
        out = static_cast<T>(j.unsigned_);
        return ok();
    }
    if constexpr (std::is_signed_v<T>) {
        if (j.kind == JsonKind::negative_integer && j.negative >= Limits::min()) {
            out = static_cast<T>(j.negative);
            return ok();
        }
    } else {
        // "-0" is zero, not a negative number.
        if (j.kind == JsonKind::negative_integer && j.negative == 0) {
            out = 0;
            return ok();
        }
    }
    return expected(integer_kind_name<T>());
}

// Rounded to the nearest float from the digits themselves (a double in
// between would round twice); beyond the float range gives an infinity,
// below its smallest value a zero, each with the number's sign.
inline Status read_f32(const JsonDocument& doc, const JsonNode& j, float& out) {
    switch (j.kind) {
        case JsonKind::unsigned_integer: out = static_cast<float>(j.unsigned_); return ok();
        case JsonKind::negative_integer: out = static_cast<float>(j.negative); return ok();
        case JsonKind::number: {
            const std::string_view digits = doc.text(j);
            const char* first = digits.data();
            const char* last = first + digits.size();
            float value = 0;
            const auto result = std::from_chars(first, last, value);
            const bool negative = !digits.empty() && digits[0] == '-';
            // from_chars reports overflow and underflow with the same code and leaves value
            // untouched, so the parser's double tells them apart: 1e39 is at least 1 and becomes
            // infinity, 1e-50 becomes zero.
            if (result.ec == std::errc::result_out_of_range) {
                if (std::fabs(j.number) >= 1.0) {
                    value = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
                } else {
                    value = negative ? -0.0f : 0.0f;
                }
            } else if (result.ec != std::errc() || result.ptr != last) {
                return expected("a number");
            }
            out = value;
            return ok();
        }
        default: return expected("a number");
    }
}

template <class T>
Status read_value(const JsonDocument& doc, std::uint32_t index, T& out);

// Walks the members present in the document, then looks for declared fields that were not seen.
// The caller passes a freshly constructed record, since a field that may be missing simply keeps
// the value it already has. On failure the record can be partly filled.
template <class R>
Status read_fields(const JsonDocument& doc, std::uint32_t object, R& out) {
    constexpr auto& fields = RecordTraits<R>::fields;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    std::array<bool, count> seen{};
    Status status = ok();

    // Null is settled here, before read_value: an optional is emptied, a float whose rule allows
    // it becomes NaN, and other members fail.
    auto read_member = [&](std::uint32_t index, const auto& f) -> Status {
        auto& member = out.*(f.member);
        using Member = std::remove_cvref_t<decltype(member)>;
        const bool is_null = doc.node(index).kind == JsonKind::null;
        Status read = ok();
        if constexpr (IsOptional<Member>::value) {
            if (is_null) {
                member.reset();
            } else {
                // The value is read into a temporary, so the optional is set only when the read
                // succeeds.
                typename Member::value_type inner{};
                read = read_value(doc, index, inner);
                if (read) member = std::move(inner);
            }
        } else if (is_null) {
            // The type is tested at compile time because only the float branch can hold a NaN; the
            // rule is then tested at run time for the individual field.
            if constexpr (std::is_same_v<Member, float>) {
                if (f.rule == Rule::null_reads_as_nan) {
                    member = std::numeric_limits<float>::quiet_NaN();
                    return read;
                }
            }
            read = fail("null is not allowed here");
        } else {
            read = read_value(doc, index, member);
        }
        if (!read) return std::move(read).context("member " + std::string(f.name));
        return read;
    };

    // The fold stops at the first field whose name matches. A key that matches none leaves status
    // ok and is passed over, which is also how a union's tag member gets through. Returning false
    // after a failure ends the walk, so the first error is the one reported.
    doc.each_child(object, [&](std::uint32_t child) {
        const std::string_view key = doc.key(doc.node(child));
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((key == std::get<I>(fields).name
                        ? (seen[I] = true, status = read_member(child, std::get<I>(fields)), true)
                        : false) ||
                   ...);
        }(std::make_index_sequence<count>{});
        return status.has_value();
    });
    if (!status) return status;

    // Reports the first missing field in declared order. Fields under other rules keep their
    // defaults: a DeviceView without internet_off reads as false.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((!seen[I] && (std::get<I>(fields).rule == Rule::required ||
                             std::get<I>(fields).rule == Rule::null_reads_as_nan)
                    ? (status = fail("member " + std::string(std::get<I>(fields).name) + " missing"), true)
                    : false) ||
               ...);
    }(std::make_index_sequence<count>{});
    return status;
}

// Picks the alternative by the tag and reads the fields from the same object. The tag may stand
// anywhere in the object, because it is looked up by name before any field is read.
template <class U>
Status read_union(const JsonDocument& doc, std::uint32_t object, U& out) {
    using Variant = typename U::Variant;
    const std::string key(UnionTraits<U>::tag_key);
    if (doc.node(object).kind != JsonKind::object) return expected("an object");
    const std::uint32_t tag = doc.member(object, key);
    if (tag == 0) return fail("member " + key + " missing");
    if (doc.node(tag).kind != JsonKind::string) return fail("member " + key + " is not a text");
    const std::string_view name = doc.text(doc.node(tag));

    // Kept apart from status so that a known tag with bad fields returns its own failure rather
    // than "unknown".
    bool matched = false;
    Status status = ok();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto try_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            using Alternative = std::variant_alternative_t<K, Variant>;
            if (name != RecordTraits<Alternative>::tag) return false;
            matched = true;
            // The alternative is filled aside and moved in only on success, so a failed read
            // leaves out's previous value in place. The lambda returns true either way, because a
            // matching tag ends the search.
            Alternative alternative{};
            status = read_fields(doc, object, alternative);
            if (status) {
                out.value.template emplace<K>(std::move(alternative));
            } else {
                status = std::move(status).context(std::string(RecordTraits<Alternative>::tag));
            }
            return true;
        };
        (void)(try_one(std::integral_constant<std::size_t, I>{}) || ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    if (!matched) return fail("unknown " + key);
    return status;
}

// Optionals have no branch here, as read_fields unwraps them first. A list of optionals would
// therefore stop at the static_assert below.
template <class T>
Status read_value(const JsonDocument& doc, std::uint32_t index, T& out) {
    const JsonNode& j = doc.node(index);
    if constexpr (std::is_same_v<T, std::string>) {
        if (j.kind != JsonKind::string) return expected("a text");
        out.assign(doc.text(j));
        return ok();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (j.kind != JsonKind::boolean) return expected("true or false");
        out = j.boolean;
        return ok();
    } else if constexpr (std::is_same_v<T, float>) {
        return read_f32(doc, j, out);
    } else if constexpr (std::is_integral_v<T>) {
        return read_integer(j, out);
    } else if constexpr (IsVector<T>::value) {
        if (j.kind != JsonKind::array) return expected("an array");
        out.clear();
        // The count comes from elements already parsed, so the reservation is bounded by the size
        // of the text received.
        out.reserve(j.child_count);
        Status status = ok();
        std::size_t position = 0;
        doc.each_child(index, [&](std::uint32_t child) {
            auto& element = out.emplace_back();
            // Elements do not pass through read_member, so null has to be refused here to give the
            // same error as for a member.
            if (doc.node(child).kind == JsonKind::null) {
                status = fail("null is not allowed here");
            } else {
                status = read_value(doc, child, element);
            }
            if (!status) {
                // Positions count from 0: a bad second entry is reported as "element 1". The
                // failed element stays in the list, and the error tells the caller to discard it.
                status = std::move(status).context("element " + std::to_string(position));
                return false;
            }
            ++position;
            return true;
        });
        return status;
    } else if constexpr (EnumType<T>) {
        if (j.kind != JsonKind::string) return expected("a text");
        const std::string_view text = doc.text(j);
        const auto& texts = EnumTraits<T>::texts;
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (text == texts[i]) {
                // The inverse of the writer's lookup: the position of the matching text becomes
                // the enumerator. The comparison is exact, so a text in another case fails.
                out = static_cast<T>(i);
                return ok();
            }
        return fail("not one of the allowed texts");
    } else if constexpr (UnionType<T>) {
        return read_union(doc, index, out);
    } else {
        static_assert(RecordType<T>, "no JSON form for this type");
        if (j.kind != JsonKind::object) return expected("an object");
        return read_fields(doc, index, out);
    }
}

}  // namespace kiv::protocol::detail

namespace kiv::protocol {

template <class T>
std::string write_json(const T& value) {
    detail::JsonWriter writer;
    detail::write_value(writer, value);
    return writer.take();
}

template <class T>
Result<T> read_json(std::string_view text) {
    try {
        // The document holds the texts only during this call; strings are copied out of it, so the
        // result depends on neither the document nor the input.
        auto document = detail::parse_json_document(text);
        if (!document) return fail(std::move(document).error());
        // Tested ahead of read_value so that a bare array, number or text gets an error about the
        // whole input.
        if (document->node(detail::JsonDocument::root).kind != detail::JsonKind::object)
            return fail("the text is not a JSON object");
        T value{};
        Status status = detail::read_value(*document, detail::JsonDocument::root, value);
        if (!status) return fail(std::move(status).error());
        return value;
    } catch (const std::bad_alloc&) {
        // Only memory can run out here; a peer's text never throws.
        return fail("the text is too large to read");
    }
}

}  // namespace kiv::protocol

// Instantiates the reader and writer of one type in this file.
#define KIV_PROTOCOL_JSON(Type)                                     \
    template std::string kiv::protocol::write_json<Type>(const Type&); \
    template kiv::Result<Type> kiv::protocol::read_json<Type>(std::string_view)
