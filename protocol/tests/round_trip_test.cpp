// Every variant of every message, once minimal and once with every field
// filled, is written and read back equal. The values are made from the same
// field lists the codec uses, so a variant added later is covered too.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "records.hpp"

namespace kiv::protocol {
namespace {

using namespace detail;

// Builds values of the protocol types from their compile-time field lists, writes them as JSON,
// reads them back and expects equality. populate picks a branch by type and hands records and
// unions to helpers that call it again for each field; this declaration comes first because of
// that loop. One counter runs through the whole recursion, so texts differ from field to field and
// the same start gives the same value.
template <class T>
void populate(T& value, std::size_t& counter);

template <class R>
void populate_fields(R& record, std::size_t& counter) {
    // The comma fold visits the fields from left to right, which keeps the counter's sequence
    // fixed.
    std::apply([&](const auto&... f) { (populate(record.*(f.member), counter), ...); }, RecordTraits<R>::fields);
}

template <class U, std::size_t K>
void populate_alternative(U& value, std::size_t& counter) {
    std::variant_alternative_t<K, typename U::Variant> alternative{};
    populate_fields(alternative, counter);
    value.value.template emplace<K>(std::move(alternative));
}

// Turns a run-time index into a compile-time K by testing each K and filling the one that matches.
// An index outside the pack would leave value unchanged, so the caller takes it modulo the size.
template <class U, std::size_t... K>
void populate_union(U& value, std::size_t index, std::size_t& counter, std::index_sequence<K...>) {
    ((index == K ? populate_alternative<U, K>(value, counter) : void()), ...);
}

template <class T>
void populate(T& value, std::size_t& counter) {
    ++counter;
    if constexpr (std::is_same_v<T, std::string>) {
        value = "text " + std::to_string(counter) + " \"quoted\" \\ / \t\n\x01 \xE1\x9E\x80\xF0\x9F\x98\x80";
    } else if constexpr (std::is_same_v<T, bool>) {
        value = true;
    } else if constexpr (std::is_same_v<T, float>) {
        // Multiples of 0.1f are seldom exact in binary, so equality needs enough written digits to
        // restore the same float.
        value = 0.1f * static_cast<float>(counter);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        value = counter % 2 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    } else if constexpr (std::is_integral_v<T>) {
        value = std::numeric_limits<T>::max();
    } else if constexpr (IsOptional<T>::value) {
        typename T::value_type inner{};
        populate(inner, counter);
        value = std::move(inner);
    } else if constexpr (IsVector<T>::value) {
        value.resize(2);
        for (auto& element : value) populate(element, counter);
    } else if constexpr (EnumType<T>) {
        // The cast needs enumerators numbered from 0 without gaps, one for each entry in texts.
        value = static_cast<T>(counter % EnumTraits<T>::texts.size());
    } else if constexpr (UnionType<T>) {
        constexpr std::size_t size = std::variant_size_v<typename T::Variant>;
        populate_union(value, counter % size, counter, std::make_index_sequence<size>{});
    } else {
        populate_fields(value, counter);
    }
}

template <class U>
void expect_round_trip(const U& value) {
    const std::string text = write_json(value);
    const auto read = read_json<U>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().full_text();
    EXPECT_EQ(*read, value) << text;
    // Writing the result again also catches differences that == accepts, such as the sign of a
    // zero.
    EXPECT_EQ(write_json(*read), text);
}

template <class U>
void round_trip_every_variant() {
    constexpr std::size_t size = std::variant_size_v<typename U::Variant>;
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        auto both = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
            U minimal{std::variant_alternative_t<I, typename U::Variant>{}};
            expect_round_trip(minimal);
            // Each start shifts the counter: a signed first field gets its lowest value, then its
            // highest, then its lowest again.
            for (std::size_t seed = 0; seed < 3; ++seed) {
                U populated{std::variant_alternative_t<I, typename U::Variant>{}};
                std::size_t counter = seed;
                populate_alternative<U, I>(populated, counter);
                expect_round_trip(populated);
            }
        };
        (both(std::integral_constant<std::size_t, K>{}), ...);
    }(std::make_index_sequence<size>{});
}

TEST(RoundTrip, EveryVariantMinimalAndPopulated) {
    round_trip_every_variant<ConsoleMessage>();
    round_trip_every_variant<ConsoleEvent>();
    round_trip_every_variant<AgentMessage>();
    round_trip_every_variant<HubMessage>();
    round_trip_every_variant<PairRequest>();
    round_trip_every_variant<PairReply>();
    round_trip_every_variant<Action>();
    round_trip_every_variant<InputEvent>();
}

TEST(RoundTrip, StoredRecords) {
    // The counter is not reset between records, so each one continues where the last ended.
    std::size_t counter = 0;
    protocol::Room room;
    populate(room, counter);
    expect_round_trip(room);
    expect_round_trip(protocol::Room{});
    ClassView class_view;
    populate(class_view, counter);
    expect_round_trip(class_view);
    Hardware hardware;
    populate(hardware, counter);
    expect_round_trip(hardware);
    expect_round_trip(Hardware{});
}

}  // namespace
}  // namespace kiv::protocol
