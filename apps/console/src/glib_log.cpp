/*
 * Routes GLib's structured log records into the application's own log. Once forward_library_logs
 * has installed write_record, GLib calls it for a record; it picks out the domain and message,
 * maps the level and writes through a logger named after the domain.
 */
#include <kiv/console/glib_log.hpp>

#include <cstring>
#include <string>

#include <glib.h>

#include <kiv/common/log.hpp>

namespace kiv::console {
namespace {

kiv::log::Level level_of(GLogLevelFlags flags) {
    // The flags are a bit set, so the most severe level is tested first.
    if (flags & G_LOG_LEVEL_ERROR) return kiv::log::Level::error;
    if (flags & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) return kiv::log::Level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return kiv::log::Level::info;
    return kiv::log::Level::debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    const auto text_of = [](const GLogField& field) {
        const auto* value = static_cast<const char*>(field.value);
        // GLib marks a NUL-terminated value with a negative length; otherwise the value need not
        // end in NUL.
        return field.length < 0 ? std::string(value) : std::string(value, static_cast<std::size_t>(field.length));
    };
    std::string domain = "glib";
    std::string message;
    for (gsize i = 0; i < count; ++i) {
        if (fields[i].value == nullptr) continue;
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
            domain = text_of(fields[i]);
        } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
            message = text_of(fields[i]);
        }
    }
    const kiv::log::Logger logger{domain};
    const auto level = level_of(flags);
    // The sink escapes control characters, so a record stays one line.
    if (logger.enabled(level)) logger.write(level, message);
    // Tells GLib that the record is dealt with, including one dropped by level.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_library_logs() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace kiv::console
