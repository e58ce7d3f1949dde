#pragma once

// GET "/agent" on the PC listener: only a PC whose certificate the lab
// issued and has not revoked gets its WebSocket; the certificate names the
// PC.

#include <memory>

#include "kiv/hub/agents/agent_session.hpp"
#include "kiv/hub/net/http_server.hpp"

namespace kiv::hub {

class Hub;

inline constexpr std::size_t agent_message_max = 4'194'304;

RouteHandler agent_route(std::shared_ptr<Hub> hub, AgentSessionTimes times = {});

}  // namespace kiv::hub
