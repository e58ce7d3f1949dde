#pragma once

namespace kiv::console {

// Sends the records of GLib, GTK and WebKit through our own log sink and
// filter, with the log domain as target.
void forward_library_logs();

}  // namespace kiv::console
