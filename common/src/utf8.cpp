/*
 * Steps through the text with decode_utf8 until one step is invalid; empty text passes.
 */
#include "kiv/common/utf8.hpp"

namespace kiv {

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = decode_utf8(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

}  // namespace kiv
