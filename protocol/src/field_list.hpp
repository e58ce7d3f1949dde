#pragma once

// How a record's fields are declared: once, with name, member, presence rule
// and (by their order in the list) the order in which they are written. The
// reader and the writer in codec.hpp are both driven by these lists.

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kiv::protocol::detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

enum class Rule {
    required,             // missing or null fails
    optional,             // missing or null is none; written as null
    defaulted,            // missing keeps the member's default; null fails
    left_out_when_absent,  // optional, and the writer leaves it out when none
    null_reads_as_nan      // a float the writer gives as null when not finite
};

template <class Record, class T>
struct Field {
    std::string_view name;
    T Record::*member;
    Rule rule;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
    return {name, member, IsOptional<T>::value ? Rule::optional : Rule::required};
}

template <class Record, class T>
constexpr Field<Record, T> defaulted(std::string_view name, T Record::*member) {
    static_assert(!IsOptional<T>::value);
    return {name, member, Rule::defaulted};
}

template <class Record, class T>
constexpr Field<Record, T> left_out_when_absent(std::string_view name, T Record::*member) {
    static_assert(IsOptional<T>::value);
    return {name, member, Rule::left_out_when_absent};
}

template <class Record>
constexpr Field<Record, float> null_reads_as_nan(std::string_view name, float Record::*member) {
    return {name, member, Rule::null_reads_as_nan};
}

// Specialised per record (and per variant of a tagged union, with its tag)
// in records.hpp.
template <class T>
struct RecordTraits {};

// Specialised per tagged union: the tag key ("type" or "kind").
template <class T>
struct UnionTraits {};

// Specialised per text enumeration: the texts in declared order.
template <class T>
struct EnumTraits {};

template <class T>
concept RecordType = requires { RecordTraits<T>::fields; };
template <class T>
concept UnionType = requires { UnionTraits<T>::tag_key; };
template <class T>
concept EnumType = requires { EnumTraits<T>::texts; };

}  // namespace kiv::protocol::detail

// Declares a record's field list; inside it R names the record.
#define KIV_RECORD(Type, ...)                                  \
    template <>                                                \
    struct RecordTraits<Type> {                                \
        using R = Type;                                        \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }

// Declares one variant of a tagged union: its tag and its field list.
#define KIV_VARIANT(Type, Tag, ...)                            \
    template <>                                                \
    struct RecordTraits<Type> {                                \
        using R = Type;                                        \
        static constexpr std::string_view tag = Tag;           \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }
