#pragma once

// The JSON text of each PC's view as consoles were last sent it. A console
// that falls behind the event ring is written a snapshot of every PC; with
// the texts kept, only the views that changed since their last event are
// written again, not a thousand of them on the console's thread.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/hub/core/ranked_mutex.hpp"
#include "kiv/protocol/device_view.hpp"

namespace kiv::hub {

class DeviceTexts {
public:
    using Text = std::shared_ptr<const std::string>;

    // The view's text: the kept one when the view is the same as the one it
    // was written from, else written now and kept.
    Text text_of(const protocol::DeviceView& view);

    // The texts of `views`, in their order, as text_of gives them. Views of
    // PCs not among them are forgotten, since they are no longer in the lab.
    std::vector<Text> texts_of_all(const std::vector<protocol::DeviceView>& views);

private:
    struct Kept {
        protocol::DeviceView view;
        Text text;
    };

    // Held only to look up or store entries, never while writing JSON.
    RankedMutex lock_{LockRank::alone, "device texts lock"};
    std::unordered_map<std::string, Kept> kept_;
};

// The event texts consoles receive, written with the kept view texts; equal
// to serialize_console_event of the same event.
std::string device_event_text(DeviceTexts& texts, const protocol::DeviceView& view);
std::string snapshot_text(DeviceTexts& texts, const std::vector<protocol::DeviceView>& views);

}  // namespace kiv::hub
