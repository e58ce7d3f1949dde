#pragma once

// Writing and reading any message, record or tagged value of the protocol.
//
// Writing never fails: compact JSON, the tag key first, fields in declared
// order, absent optional values as null, invalid UTF-8 replaced by U+FFFD and
// non-finite floats as null.
//
// Reading is strict: exactly one JSON object (white space around it only), no
// member given twice at any level, integers without fraction or exponent and
// within their range, fewer than 128 levels of nesting, unknown members
// skipped. A failure names the broken rule and never quotes the input.
//
// Both are defined for every type of this library that travels as a JSON
// object (messages, views, records, `Action`, `InputEvent`); other types do
// not link.

#include <string>
#include <string_view>

#include "kiv/common/error.hpp"

namespace kiv::protocol {

template <class T>
std::string write_json(const T& value);

template <class T>
Result<T> read_json(std::string_view text);

}  // namespace kiv::protocol
