#pragma once

// Making a PC a member of the lab: its certificate signed and recorded (older
// ones of the same id revoked), its devices row written, and a map entry for
// a PC the hub did not know yet. Also the certificate lookup of every route
// on the PC listener that takes a client certificate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/error.hpp"
#include "kiv/hub/core/device_record.hpp"
#include "kiv/hub/core/ranked_mutex.hpp"
#include "kiv/hub/core/store.hpp"
#include "kiv/protocol/device_identity.hpp"

namespace kiv::hub {

class Hub;

// One admission at a time: the agents' own lock, guarding no data, kept in
// the Hub's slot for it.
struct Admissions {
    RankedMutex admitting_lock{LockRank::admitting, "admitting lock"};
};

Admissions& admissions(Hub& hub);

// The certificate PEM, or the error whose full text goes to the console and
// the waiting agent ("could not sign the certificate request: ...",
// "could not save the PC: ...").
Result<std::string> admit_pc(Hub& hub, const protocol::DeviceInfo& info, std::string_view csr_pem);

// Inserts the PC's row, or refreshes it: hostname, os and agent_version
// replaced, mac and hardware kept when the new ones are absent, last_seen now,
// first_seen untouched.
Status upsert_device_row(Store& store, const protocol::DeviceInfo& info, std::uint64_t now);

bool device_known(const DeviceMap& devices, const std::string& id);

// The device id of an unrevoked certificate row; none for an unknown or
// revoked fingerprint.
Result<std::optional<std::string>> device_for_cert(Store& store, std::string_view fingerprint);

}  // namespace kiv::hub
