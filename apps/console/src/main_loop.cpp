/*
 * Queues a function to run once on GLib's default main context, at the given priority. The source
 * owns a heap copy of the function.
 */
#include <kiv/console/main_loop.hpp>

#include <glib.h>

namespace kiv::console {

void post_to_main_loop(std::function<void()> work, int priority) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    // Drops our own reference; the context holds another until the source is removed.
    g_source_unref(source);
}

}  // namespace kiv::console
