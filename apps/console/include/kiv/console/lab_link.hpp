#pragma once

// The application's link to its lab: local when this process runs the hub,
// otherwise the bridge's progress towards a lab on another computer.

#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace kiv::console {

namespace link {
struct Local {
    bool operator==(const Local&) const = default;
};
struct Connecting {
    std::string hub;
    bool operator==(const Connecting&) const = default;
};
struct Connected {
    std::string hub, fingerprint;
    bool operator==(const Connected&) const = default;
};
struct Unreachable {
    std::string hub;
    bool operator==(const Unreachable&) const = default;
};
struct NotTrusted {
    std::string hub, fingerprint;
    bool operator==(const NotTrusted&) const = default;
};
struct OtherLab {
    std::string hub, fingerprint, expected;
    bool operator==(const OtherLab&) const = default;
};
struct Failed {
    std::string hub, detail;
    bool operator==(const Failed&) const = default;
};
}  // namespace link

using LabLink = std::variant<link::Local, link::Connecting, link::Connected, link::Unreachable, link::NotTrusted,
                             link::OtherLab, link::Failed>;

// Compact, "state" first, then the state's fields in their fixed order.
nlohmann::ordered_json lab_link_json(const LabLink& link);

// One per process; the whole value is replaced or copied under its mutex.
class SharedLabLink {
public:
    explicit SharedLabLink(LabLink first) : link_(std::move(first)) {}

    LabLink get() const {
        std::lock_guard lock(link_lock_);
        return link_;
    }
    void set(LabLink next) {
        std::lock_guard lock(link_lock_);
        link_ = std::move(next);
    }

private:
    mutable std::mutex link_lock_;
    LabLink link_;
};

}  // namespace kiv::console
