/*
 * Turns typed settings into compact JSON text and back, and keeps such text as key and value rows
 * in the store. On the way in, parse_strict_json makes a JSON value and the helpers named with
 * _from check its shape, giving nullopt at the first wrong part instead of a half-filled result.
 * On the way out, the write functions build ordered JSON with the same member names the readers
 * look up, so a name has to change on both sides together. The store functions deal in plain text
 * only, so callers join the two halves themselves, for instance by passing the result of
 * write_room to put_setting.
 */
#include "kiv/hub/core/settings.hpp"

#include <limits>
#include <set>

#include "kiv/hub/core/unicode.hpp"

namespace kiv::hub {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Indent -1 gives one line without spaces. The replace handler puts U+FFFD in place of invalid
// UTF-8, where the default handler would throw.
std::string dump(const ordered& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads a whole number that fits T, without wrapping or rounding. For std::uint8_t, 255 is read,
// while 256, -1 and 5.0 all give nullopt.
template <class T>
std::optional<T> read_unsigned(const json& v) {
    std::uint64_t n;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        // The unsigned case is handled above, so this branch sees numbers held as signed. The sign
        // is checked before the cast, which would turn -1 into a huge value.
        auto i = v.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        n = static_cast<std::uint64_t>(i);
    } else {
        return std::nullopt;
    }
    if (n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(n);
}

std::optional<std::string> read_string(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// The members of a record given as an object or as a positional array.
// `required` leading members must be there; later ones may be missing.
// Missing members come back as nullptr.
std::optional<std::vector<const json*>> record_members(const json& v, std::initializer_list<const char*> names,
                                                       std::size_t required) {
    // The pointers lead into v, so v must outlive the result. They follow the order of names in
    // both forms, which lets callers use fixed indexes.
    std::vector<const json*> out;
    if (v.is_object()) {
        std::size_t i = 0;
        for (const char* name : names) {
            auto it = v.find(name);
            if (it == v.end()) {
                // Members with a name that is not asked for are ignored in an object, while an
                // array longer than names is refused below.
                if (i < required) return std::nullopt;
                out.push_back(nullptr);
            } else {
                // A member given as null comes back as a pointer to a JSON null, not as nullptr,
                // so callers with optional members have to treat the two cases themselves.
                out.push_back(&*it);
            }
            ++i;
        }
        return out;
    }
    if (v.is_array()) {
        if (v.size() < required || v.size() > names.size()) return std::nullopt;
        // A short array is filled up with nullptr. With three names and two required, ["a","b"]
        // gives two pointers and one nullptr.
        for (std::size_t i = 0; i < names.size(); ++i) out.push_back(i < v.size() ? &v[i] : nullptr);
        return out;
    }
    return std::nullopt;
}

// Takes {"row":2,"col":3} or [2,3]. Both members are required, so the pointers can be dereferenced
// without a null check.
std::optional<protocol::Seat> seat_from(const json& v) {
    auto m = record_members(v, {"row", "col"}, 2);
    if (!m) return std::nullopt;
    auto row = read_unsigned<std::uint8_t>(*(*m)[0]);
    auto col = read_unsigned<std::uint8_t>(*(*m)[1]);
    if (!row || !col) return std::nullopt;
    return protocol::Seat{*row, *col};
}

// One placement that cannot be read makes the whole room nullopt, so a caller never gets a room
// with some of its seats dropped.
std::optional<protocol::Room> room_from(const json& v) {
    auto m = record_members(v, {"rows", "cols", "seats"}, 3);
    if (!m) return std::nullopt;
    auto rows = read_unsigned<std::uint8_t>(*(*m)[0]);
    auto cols = read_unsigned<std::uint8_t>(*(*m)[1]);
    const json& seats = *(*m)[2];
    if (!rows || !cols || !seats.is_array()) return std::nullopt;
    protocol::Room room{*rows, *cols, {}};
    for (const auto& p : seats) {
        auto pm = record_members(p, {"device_id", "seat"}, 2);
        if (!pm) return std::nullopt;
        auto id = read_string(*(*pm)[0]);
        auto seat = seat_from(*(*pm)[1]);
        if (!id || !seat) return std::nullopt;
        room.seats.push_back(protocol::Placement{std::move(*id), *seat});
    }
    return room;
}

// Accepts four forms: an object, an array of one or two items, a bare string as the message, and
// null for the default LockWanted. "Wait" and ["Wait",false] both give the message Wait with blank
// false.
std::optional<LockWanted> lock_from(const json& v) {
    if (v.is_object()) {
        // With no required members, record_members cannot fail on an object, so m is used
        // unchecked here. That would no longer hold if a member became required.
        auto m = record_members(v, {"message", "blank"}, 0);
        LockWanted w;
        // A message that is missing or null leaves w.message at its default. For blank, only a
        // missing member does so, and a null is refused.
        if (const json* msg = (*m)[0]; msg && !msg->is_null()) {
            if (!msg->is_string()) return std::nullopt;
            w.message = msg->get<std::string>();
        }
        if (const json* blank = (*m)[1]) {
            if (!blank->is_boolean()) return std::nullopt;
            w.blank = blank->get<bool>();
        }
        return w;
    }
    if (v.is_array()) {
        // Arrays are read by hand because the first item is required here, though it may be null.
        // An empty array is refused, while an empty object is accepted above.
        if (v.empty() || v.size() > 2) return std::nullopt;
        LockWanted w;
        if (!v[0].is_null()) {
            if (!v[0].is_string()) return std::nullopt;
            w.message = v[0].get<std::string>();
        }
        if (v.size() == 2) {
            if (!v[1].is_boolean()) return std::nullopt;
            w.blank = v[1].get<bool>();
        }
        return w;
    }
    if (v.is_string()) return LockWanted{v.get<std::string>(), false};
    if (v.is_null()) return LockWanted{};
    return std::nullopt;
}

// Both members may be missing and then keep the defaults of WebWanted. A member that is present
// must have the right type, so a null is refused.
std::optional<WebWanted> web_from(const json& v) {
    auto m = record_members(v, {"internet_off", "blocked"}, 0);
    if (!m) return std::nullopt;
    WebWanted w;
    if (const json* off = (*m)[0]) {
        if (!off->is_boolean()) return std::nullopt;
        w.internet_off = off->get<bool>();
    }
    if (const json* blocked = (*m)[1]) {
        if (!blocked->is_array()) return std::nullopt;
        for (const auto& site : *blocked) {
            auto s = read_string(site);
            if (!s) return std::nullopt;
            w.blocked.push_back(std::move(*s));
        }
    }
    return w;
}

// The maker and model must be strings. The serial may be missing or null, which both leave it as
// nullopt, but any other type spoils the record.
std::optional<protocol::Hardware> hardware_from(const json& v) {
    auto m = record_members(v, {"maker", "model", "serial"}, 2);
    if (!m) return std::nullopt;
    auto maker = read_string(*(*m)[0]);
    auto model = read_string(*(*m)[1]);
    if (!maker || !model) return std::nullopt;
    protocol::Hardware h{std::move(*maker), std::move(*model), std::nullopt};
    if (const json* serial = (*m)[2]; serial && !serial->is_null()) {
        auto s = read_string(*serial);
        if (!s) return std::nullopt;
        h.serial = std::move(*s);
    }
    return h;
}

// The view is a record of its own inside the outer one, and each level may be an object or an
// array. [["Maths","Ann",5],"Ann"] reads like the form with named members.
std::optional<ClassState> class_from(const json& v) {
    auto m = record_members(v, {"view", "actor"}, 2);
    if (!m) return std::nullopt;
    auto vm = record_members(*(*m)[0], {"name", "by", "since"}, 3);
    if (!vm) return std::nullopt;
    auto name = read_string(*(*vm)[0]);
    auto by = read_string(*(*vm)[1]);
    auto since = read_unsigned<std::uint64_t>(*(*vm)[2]);
    auto actor = read_string(*(*m)[1]);
    if (!name || !by || !since || !actor) return std::nullopt;
    return ClassState{protocol::ClassView{std::move(*name), std::move(*by), *since}, std::move(*actor)};
}

// The caller names T, and F is deduced from the reader passed in. The top level must be an object
// whose keys become the map's keys; they are unique because parse_strict_json refuses repeated
// members.
template <class T, class F>
std::optional<std::map<std::string, T>> map_from(std::string_view text, F entry) {
    auto parsed = parse_strict_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::map<std::string, T> out;
    for (const auto& [key, value] : parsed->items()) {
        auto e = entry(value);
        if (!e) return std::nullopt;  // one bad entry spoils the whole setting
        out.emplace(key, std::move(*e));
    }
    return out;
}

// Builds ordered JSON, so members come out in the order written here and equal rooms give equal
// text.
ordered room_json(const protocol::Room& room) {
    ordered seats = ordered::array();
    for (const auto& p : room.seats) {
        seats.push_back(ordered{{"device_id", p.device_id}, {"seat", ordered{{"row", p.seat.row}, {"col", p.seat.col}}}});
    }
    return ordered{{"rows", room.rows}, {"cols", room.cols}, {"seats", std::move(seats)}};
}

}  // namespace

// Parses JSON with two checks that the library does not make by itself: a limit on nesting, and a
// refusal of repeated members, of which it would otherwise quietly keep one.
Result<json> parse_strict_json(std::string_view text, int max_depth) {
    const std::string valid = make_valid_utf8(text);
    // Holds one set of names for each object now open, innermost last. {"a":1,"a":2} is a
    // duplicate, but {"a":{"a":1}} is not, since the inner a goes into a new set.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    bool too_deep = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth > max_depth) too_deep = true;
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            default:
                break;
        }
        return !too_deep;  // past the limit nothing more is kept
    };
    // Without exceptions, a syntax error comes back as a discarded value, which the next line
    // tests.
    json value = json::parse(valid, cb, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail(too_deep ? "JSON nested too deeply" : "not valid JSON");
    // Tested apart from the discarded case, because a refusal by the callback need not leave the
    // value marked as discarded. A text that is both malformed and too deep is reported as too
    // deep.
    if (too_deep) return fail("JSON nested too deeply");
    if (duplicate) return fail("a member is given twice");
    return value;
}

// Five rows of six columns, with nobody placed.
protocol::Room default_room() { return protocol::Room{5, 6, {}}; }

// Bad JSON and a wrong shape both end as nullopt, so the caller cannot tell which it was. The
// other typed readers do the same.
std::optional<protocol::Room> read_room(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return std::nullopt;
    return room_from(*parsed);
}

std::optional<LockMap> read_locks(std::string_view text) { return map_from<LockWanted>(text, lock_from); }
std::optional<WebMap> read_web(std::string_view text) { return map_from<WebWanted>(text, web_from); }

std::optional<ClassState> read_class(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto parsed = parse_strict_json(text);
    if (!parsed) return std::nullopt;
    return class_from(*parsed);
}

std::optional<protocol::Hardware> read_hardware_column(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return std::nullopt;
    return hardware_from(*parsed);
}

std::string write_room(const protocol::Room& room) { return dump(room_json(room)); }

namespace {

// One member per PC, in the map's order. The ids are a map's keys, so each
// member is written after the last: an ordered object's [] searched every
// earlier key, half a million comparisons for a lab of a thousand PCs.
template <class Map, class Member>
std::string write_per_pc(const Map& map, Member member) {
    std::string text = "{";
    for (const auto& [id, wanted] : map) {
        // The text starts with the brace alone, so a length above 1 means that a member is already
        // written and a comma is due. An empty map gives {}.
        if (text.size() > 1) text += ',';
        // The id goes through dump to be quoted and escaped like any JSON string.
        text += dump(ordered(id));
        text += ':';
        text += dump(member(wanted));
    }
    text += '}';
    return text;
}

}  // namespace

// A missing message is written as null, which lock_from reads back as no message.
std::string write_locks(const LockMap& locks) {
    return write_per_pc(locks, [](const LockWanted& w) {
        return ordered{{"message", w.message ? ordered(*w.message) : ordered(nullptr)}, {"blank", w.blank}};
    });
}

std::string write_web(const WebMap& web) {
    return write_per_pc(web, [](const WebWanted& w) {
        return ordered{{"internet_off", w.internet_off}, {"blocked", w.blocked}};
    });
}

std::string write_class(const ClassState& s) {
    return dump(ordered{{"view", ordered{{"name", s.view.name}, {"by", s.view.by}, {"since", s.view.since}}},
                        {"actor", s.actor}});
}

std::string write_hardware(const protocol::Hardware& h) {
    return dump(ordered{{"maker", h.maker}, {"model", h.model}, {"serial", h.serial ? ordered(*h.serial) : ordered(nullptr)}});
}

// Keeps three outcomes apart: a failure of the database, no such row as an empty optional, and the
// stored text, which may be empty.
Result<std::optional<std::string>> read_setting(Store& store, std::string_view key) {
    // The lock is declared before the statement and so is released after it. The statement's
    // destructor puts it back into the connection's cache, which must happen under the lock.
    auto lock = store.lock();
    auto stmt = lock->prepare("SELECT value FROM settings WHERE key = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{stmt->column_text(0)};
}

// Folds a failed read, a missing row and an empty value into nullopt. Use read_setting where a
// failure must be told from an absent setting.
std::optional<std::string> get_setting(Store& store, std::string_view key) {
    auto value = read_setting(store, key);
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    return **value;
}

// Inserts the row or, if the key exists, replaces its value in the same statement, so no separate
// look-up is needed.
Status put_setting(Store& store, std::string_view key, std::string_view value) {
    auto lock = store.lock();
    auto stmt = lock->prepare(
        "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return fail(stmt.error());
    // Errors from bind are not checked here because run reports them through step.
    stmt->bind(1, key).bind(2, value);
    if (auto done = stmt->run(); !done) return fail(done.error());
    return ok();
}

// Reports are on unless the stored value is exactly "off". A missing or unreadable value, or
// "OFF", counts as on.
bool usage_reports_enabled(Store& store) {
    auto value = get_setting(store, "usage_reports");
    return !(value && *value == "off");
}

}  // namespace kiv::hub
