/*
 * Gives ConsoleMessage its JSON reader and writer, driven by the variant lists in records.hpp.
 */
#include "kiv/protocol/console_message.hpp"

#include "codec.hpp"

KIV_PROTOCOL_JSON(kiv::protocol::ConsoleMessage);
