#pragma once

// One line per event on standard output:
//   2026-03-01T09:15:02.120456Z  WARN kiv_hub: could not save the setting key=room
// Loggers are named by target (a module path such as "kiv_hub::store"); the
// filter comes from SPDLOG_LEVEL ("info,kiv_hub::audit=debug").

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spdlog {
class logger;
}

namespace kiv::log {

enum class Level { trace, debug, info, warn, error, off };

struct Directive {
    std::string target;  // empty for a bare level
    Level level;
    bool operator==(const Directive&) const = default;
};

// The parsed filter. `directives` empty means nothing is logged.
struct Filter {
    std::vector<Directive> directives;

    // The level a target logs at: the longest directive target that is the
    // target itself or a parent ("kiv_hub" covers "kiv_hub::store", not
    // "kiv_hubx"), else the bare level, else off.
    Level level_for(std::string_view target) const;
    bool operator==(const Filter&) const = default;
};

// Unset, not valid UTF-8, or any directive that does not parse: "info".
// Set and empty: no directive at all.
Filter parse_filter(std::optional<std::string_view> value);
Filter filter_from_environment();

// Writes control characters as escapes (\n, \r, \t, \x1b, ...) and a
// backslash as \\, so one event is always one line whatever a peer sent.
std::string escape_field(std::string_view text);

// One name=value pair of an event. Values are text; numbers and booleans are
// formatted here so call sites stay short.
struct Field {
    std::string_view name;
    std::string value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    template <class Number, class = std::enable_if_t<std::is_arithmetic_v<Number>>>
    Field(std::string_view n, Number v) : name(n), value(std::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

// Installs the line format and the filter for the whole process; colour codes
// only when descriptor 1 is a terminal. Safe to call again (tests do).
void init_logging(const Filter& filter);
void init_logging();  // filter from the environment

// A logger for one target. Cheap to copy; the level check happens before any
// formatting, so disabled events cost a comparison.
class Logger {
public:
    explicit Logger(std::string target);

    bool enabled(Level level) const;
    void write(Level level, std::string_view message, Fields fields = {}) const;

    void trace(std::string_view message, Fields fields = {}) const { write(Level::trace, message, fields); }
    void debug(std::string_view message, Fields fields = {}) const { write(Level::debug, message, fields); }
    void info(std::string_view message, Fields fields = {}) const { write(Level::info, message, fields); }
    void warn(std::string_view message, Fields fields = {}) const { write(Level::warn, message, fields); }
    void error(std::string_view message, Fields fields = {}) const { write(Level::error, message, fields); }

    const std::string& target() const { return target_; }

private:
    std::string target_;
    std::shared_ptr<spdlog::logger> logger_;  // shared with every Logger of this target
};

}  // namespace kiv::log
