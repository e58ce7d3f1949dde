/*
 * Turns events into single lines on descriptor 1 and decides by target which of them are written.
 * One process-wide registry holds the filter, the sink and one spdlog logger per target, with a
 * lock around the filter and the map. Loggers may be made before or after init_logging: existing
 * ones have their level reset by it, later ones take theirs from the stored filter. An event
 * passes the level check, is escaped and joined into one text, and goes through spdlog to the
 * sink, which adds time, level and target and writes the line.
 */
#include "kiv/common/log.hpp"
#include "kiv/common/utf8.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace kiv::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: return spdlog::level::off;
    }
    // Reached only by a value that is none of the enumerators.
    return spdlog::level::off;
}

std::string_view trim_spaces(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only, so the result does not depend on the locale. "WARN" is accepted, while
// "warning" is not a level and gives nothing.
std::optional<Level> parse_level(std::string_view word) {
    std::string lower;
    for (char c : word) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

bool is_valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target)
        if (c == ' ' || c == '\t' || c == '=' || c == ',') return false;
    return true;
}

// Level as five characters, right-aligned, in place of spdlog's own words
// ("warning", "critical").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // Stays in place for error and for any level not listed below, critical included.
        std::string_view text = "ERROR";
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = " INFO"; break;
            case spdlog::level::warn: text = " WARN"; break;
            default: break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::string_view colour_code(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[37m";
        case spdlog::level::debug: return "\x1b[36m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m\x1b[1m";
        default: return "\x1b[31m\x1b[1m";
    }
}

// Writes each formatted line with write(2) on descriptor 1, so a line is
// never split or held in a stdio buffer, whoever else writes there.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LineSink(bool colour) : colour_(colour) {
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
        // The star is the flag LevelFlag serves. The marks around it make the formatter record
        // where the level starts and ends, which is the part that gets coloured.
        formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
        set_formatter_(std::move(formatter));
    }

protected:
    // Called by base_sink with its mutex held, which protects colour_ and the formatter and keeps
    // lines from different threads apart.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        // Must run before the colour range is read, as formatting is what sets it. The timestamp
        // and its space take 28 characters, so the level lies from 28 up to 33.
        formatter_->format(msg, line);
        std::string_view text(line.data(), line.size());
        if (colour_ && msg.color_range_end > msg.color_range_start) {
            std::string coloured;
            // The longest colour code is 9 bytes and the reset is 4, so 16 extra bytes avoid a
            // second allocation.
            coloured.reserve(text.size() + 16);
            coloured.append(text.substr(0, msg.color_range_start));
            coloured.append(colour_code(msg.level));
            coloured.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
            coloured.append("\x1b[0m");
            coloured.append(text.substr(msg.color_range_end));
            write_all(coloured);
        } else {
            write_all(text);
        }
    }
    // Nothing to do, because no line is held back in a buffer.
    void flush_() override {}

public:
    void set_colour(bool colour) {
        // The same mutex that base_sink holds around sink_it_, so the colour cannot change in the
        // middle of a line.
        std::lock_guard guard(mutex_);
        colour_ = colour;
    }

private:
    static void write_all(std::string_view text) {
        while (!text.empty()) {
            // May take only part of the text; the loop goes on with the rest. An interrupted call
            // is repeated, while any other error drops what remains of the line.
            ssize_t written = ::write(1, text.data(), text.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return;  // nowhere left to report it
            }
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    bool colour_;
};

// The process's log sink and the loggers made so far. The one piece of
// process-wide state outside the hub: logging is a facility of the process.
struct Registry {
    std::mutex lock;
    // In force until init_logging is first called, so early loggers write from info upwards.
    Filter filter{{Directive{"", Level::info}}};
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>(false);
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: loggers may run in exit handlers
    return *instance;
}

std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
    Registry& r = registry();
    // Held from the lookup to the insertion, so two threads asking for the same new target get one
    // logger, and init_logging cannot miss a logger that is being made.
    std::lock_guard guard(r.lock);
    auto found = r.loggers.find(target);
    if (found != r.loggers.end()) return found->second;
    auto made = std::make_shared<spdlog::logger>(target, r.sink);
    made->set_level(to_spdlog(r.filter.level_for(target)));
    r.loggers.emplace(target, made);
    return made;
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    std::optional<Level> bare;
    for (const auto& d : directives) {
        if (d.target.empty()) {
            // With several bare levels the last one wins.
            bare = d.level;
            continue;
        }
        // The length test comes first so that there is room for "::" and something after it. For
        // the directive "kiv_hub", "kiv_hub::store" has "::" at position 7 and is covered;
        // "kiv_hubx" is too short and is not.
        bool covers = target == d.target ||
                      (target.size() > d.target.size() + 1 && target.substr(0, d.target.size()) == d.target &&
                       target.substr(d.target.size(), 2) == "::");
        // Greater or equal lets the later of two directives for the same target win:
        // "kiv_hub=info,kiv_hub=debug" gives debug.
        if (covers && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
    }
    if (best != nullptr) return best->level;
    return bare.value_or(Level::off);
}

Filter parse_filter(std::optional<std::string_view> value) {
    const Filter fallback{{Directive{"", Level::info}}};
    if (!value || !kiv::is_valid_utf8(*value)) return fallback;
    Filter filter;
    std::string_view rest = *value;
    // Takes one piece per turn. "info, kiv_hub::audit=debug" gives a bare info, then a debug
    // directive once the space is trimmed. Empty pieces, as in "info,,", are skipped, so an empty
    // value ends with no directives.
    while (true) {
        auto comma = rest.find(',');
        std::string_view piece = trim_spaces(rest.substr(0, comma));
        if (!piece.empty()) {
            auto equals = piece.find('=');
            if (equals == std::string_view::npos) {
                auto level = parse_level(piece);
                // One bad piece discards the whole filter, including directives already read.
                if (!level) return fallback;
                filter.directives.push_back(Directive{"", *level});
            } else {
                std::string_view target = trim_spaces(piece.substr(0, equals));
                // The split is at the first equals sign, so in "a=b=info" the level would be
                // "b=info", which does not parse.
                auto level = parse_level(trim_spaces(piece.substr(equals + 1)));
                if (!level || !is_valid_target(target)) return fallback;
                filter.directives.push_back(Directive{std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return filter;
}

Filter filter_from_environment() {
    const char* value = std::getenv("SPDLOG_LEVEL");
    // A string_view must not be built from a null pointer, and unset has to stay distinct from
    // empty.
    if (value == nullptr) return parse_filter(std::nullopt);
    return parse_filter(std::string_view(value));
}

std::string escape_field(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and count
        // as control characters.
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            // High half first: the escape byte 0x1b gives digits 1 and b, written as \x1b.
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0f]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void init_logging(const Filter& filter) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.filter = filter;
    // Takes the sink's mutex while the registry lock is held. The sink never asks for the registry
    // lock, so the two cannot deadlock.
    r.sink->set_colour(::isatty(1) == 1);
    for (auto& [target, logger] : r.loggers) logger->set_level(to_spdlog(filter.level_for(target)));
}

void init_logging() { init_logging(filter_from_environment()); }

// Passes the member, not the parameter, which has been moved from by then. This relies on target_
// being declared before logger_.
Logger::Logger(std::string target) : target_(std::move(target)), logger_(logger_for(target_)) {}

bool Logger::enabled(Level level) const { return logger_->should_log(to_spdlog(level)); }

void Logger::write(Level level, std::string_view message, Fields fields) const {
    auto spd_level = to_spdlog(level);
    if (!logger_->should_log(spd_level)) return;
    // Message, names and values are escaped one by one, and the separating spaces and equals signs
    // are added afterwards.
    std::string text = escape_field(message);
    for (const Field& field : fields) {
        text.push_back(' ');
        text.append(escape_field(field.name));
        text.push_back('=');
        text.append(escape_field(field.value));
    }
    // Logged as a plain string: a "{}" in a peer's text is never a format.
    logger_->log(spd_level, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace kiv::log
