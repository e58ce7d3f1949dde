#include "kiv/protocol/console_event.hpp"

#include "codec.hpp"

KIV_PROTOCOL_JSON(kiv::protocol::ConsoleEvent);
