#pragma once

// Stored PC pictures on their way to one console: the latest picture of
// each PC asked for, offered to the console's picture queue without waiting.

#include <memory>
#include <string>
#include <vector>

#include "kiv/hub/async/bounded_queue.hpp"
#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

// In the order of the ids: the latest picture of each known PC holding one.
std::vector<PcPicture> latest_pictures_for(const Hub& hub, const std::vector<std::string>& ids);

// A full or closed queue drops the picture without a word.
void queue_picture(const std::shared_ptr<BoundedQueue<PcPicture>>& queue, PcPicture picture);

}  // namespace kiv::hub
