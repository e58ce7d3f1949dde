/*
 * Turns enumeration values into their wire texts, using the value's number as an index into the
 * matching EnumTraits list. Enumerators and texts must therefore stand in the same order, or a
 * value goes out under another's name.
 */
#include "kiv/protocol/enums.hpp"

#include "records.hpp"

namespace kiv::protocol {
namespace {

template <class E>
std::string_view text_from_list(E value) {
    const auto& texts = detail::EnumTraits<E>::texts;
    const auto index = static_cast<std::size_t>(value);
    // Role has two texts, so 0 and 1 pass and 2 fails here; a negative value becomes a huge size_t
    // and fails too.
    if (index >= texts.size()) invariant_failed("enumeration value out of range");
    return texts[index];
}

}  // namespace

std::string_view text_of(Presence value) { return text_from_list(value); }
std::string_view text_of(Role value) { return text_from_list(value); }
std::string_view text_of(PresentMode value) { return text_from_list(value); }
std::string_view text_of(PowerAction value) { return text_from_list(value); }
std::string_view text_of(MouseButton value) { return text_from_list(value); }
std::string_view text_of(FileStatus value) { return text_from_list(value); }

}  // namespace kiv::protocol
