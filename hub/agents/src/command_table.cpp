#include "kiv/hub/agents/command_table.hpp"

#include <memory>

namespace kiv::hub {

CommandTable& command_table(Hub& hub) {
    return hub.commands.get([] { return std::make_shared<CommandTable>(); });
}

}  // namespace kiv::hub
