#pragma once

// A picture from a watched PC: checked, held to the asked rate by the hub's
// own clock, kept as the PC's latest picture and passed on to the consoles
// in the form that names the PC.

#include <span>
#include <string>

namespace kiv::hub {

class Hub;

// What became of one binary frame.
enum class ThumbnailOutcome { unwatched, refused, too_fast, no_record, accepted };

ThumbnailOutcome take_thumbnail(Hub& hub, const std::string& device_id, std::span<const std::uint8_t> frame);

}  // namespace kiv::hub
