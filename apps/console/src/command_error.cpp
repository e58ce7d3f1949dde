/*
 * Carries a refused console command as a code plus a detail text and turns that pair into JSON.
 * The builders differ in where the detail comes from: given text, a system error's message, or the
 * full text of a kiv::Error. serialize_command_error spells the code through code_name.
 */
#include <kiv/console/command_error.hpp>

namespace kiv::console {

std::string_view code_name(CommandCode code) {
    switch (code) {
        case CommandCode::bad_address: return "bad_address";
        case CommandCode::this_computer: return "this_computer";
        case CommandCode::unreachable: return "unreachable";
        case CommandCode::not_a_lab: return "not_a_lab";
        case CommandCode::changed_meanwhile: return "changed_meanwhile";
        case CommandCode::cannot_save: return "cannot_save";
        case CommandCode::set_by_environment: return "set_by_environment";
    }
    // Reached when code holds a value that no case names. Without a default label the compiler can
    // still warn about an enumerator left out above.
    kiv::invariant_failed("command error code out of range");
}

CommandError command_error(CommandCode code, std::string_view detail) { return {code, std::string(detail)}; }

CommandError command_error_from(CommandCode code, std::string text) { return {code, std::move(text)}; }

CommandError cannot_save_error(const std::error_code& failure) { return {CommandCode::cannot_save, failure.message()}; }

CommandError command_error_from(CommandCode code, const kiv::Error& failure) { return {code, failure.full_text()}; }

nlohmann::ordered_json serialize_command_error(const CommandError& error) {
    nlohmann::ordered_json out;
    out["code"] = code_name(error.code);
    out["detail"] = error.detail;
    return out;
}

}  // namespace kiv::console
