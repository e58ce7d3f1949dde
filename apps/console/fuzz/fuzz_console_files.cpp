// The console's own small files and the lab addresses a user types, read
// from any bytes:
//   0 "window.json": a placement read is written compactly and reads back
//     equal; anything else is no placement (the window then keeps its size);
//   1 "remote-lab.json": a hub read starts remote mode at that address with
//     the default port; anything else starts local mode, silently;
//   2 lab addresses: check_address refuses with bad_address or this_computer,
//     or its answer checks again unchanged; a socket address prints back
//     equal;
//   3 download names: one element, valid UTF-8, no control character, no
//     leading dot, never empty; saved exactly when it ends in ".csv".
//
// Input: one byte choosing the reader (modulo 4), then the text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include <kiv/common/utf8.hpp>
#include <kiv/console/download_name.hpp>
#include <kiv/console/lab_address.hpp>
#include <kiv/console/mode.hpp>
#include <kiv/console/placement.hpp>

namespace {

using namespace kiv::console;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "oracle failed: %s\n", what);
    std::abort();
}

void check_placement(std::string_view text) {
    const auto placement = parse_placement(text);
    if (!placement) return;
    const std::string written = serialize_placement(*placement);
    const auto again = parse_placement(written);
    if (!again || *again != *placement) fail("window.json reads back equal");
    if (serialize_placement(*again) != written) fail("window.json writes the same text twice");
    const auto json = nlohmann::ordered_json::parse(written);
    if (!json.is_object() || json.size() != 5 || json.begin().key() != "x" || written.find(' ') != std::string::npos ||
        written.back() != '}') {
        fail("window.json is one compact object, x first");
    }
}

void check_saved_hub(std::string_view text) {
    const auto hub = parse_saved_hub(text);
    ModeInputs inputs;
    inputs.data_folder = "/nonexistent/kiv-fuzz";
    inputs.hub_bind = "127.0.0.1:7400";
    const std::string file(text);
    inputs.read_remote_lab = [&file]() -> std::optional<std::string> { return file; };
    const Mode mode = choose_mode(inputs);
    if (!hub) {
        if (!std::holds_alternative<LocalMode>(mode)) fail("a damaged remote-lab.json starts local mode");
        return;
    }
    const auto* remote = std::get_if<RemoteMode>(&mode);
    if (remote == nullptr || remote->hub != with_default_port(*hub)) fail("remote-lab.json names the linked lab");
    // Written back as the file is written, it reads the same hub again.
    const std::string written =
        nlohmann::json{{"hub", *hub}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto again = parse_saved_hub(written);
    if (!again || *again != *hub) fail("remote-lab.json reads back equal");
}

void check_addresses(std::string_view text) {
    if (const auto socket = parse_socket_address(text)) {
        const auto again = parse_socket_address(socket->text());
        if (!again || *again != *socket) fail("a socket address prints back equal");
    }
    const auto checked = check_address(text);
    if (!checked) {
        const auto code = checked.error().code;
        if (code != CommandCode::bad_address && code != CommandCode::this_computer) fail("address refusal code");
        return;
    }
    if (checked->empty() || checked->size() > 253 + 5) fail("an address stays within its length");
    // Checked again it stays as it is, unless the added port took it past
    // the length a typed address may have.
    if (checked->size() <= 253) {
        const auto twice = check_address(*checked);
        if (!twice || *twice != *checked) fail("an accepted address checks again unchanged");
    }
    if (with_default_port(*checked) != *checked) fail("an accepted address carries its port");
}

void check_download_name(std::string_view text) {
    const std::string name = download_file_name(text);
    if (name.empty() || name.front() == '.') fail("a download name is never empty and never starts with a dot");
    if (name.find('/') != std::string::npos) fail("a download name is one path element");
    if (!kiv::is_valid_utf8(name)) fail("a download name is valid UTF-8");
    for (std::size_t i = 0; i < name.size();) {
        const auto step = kiv::decode_utf8(name, i);
        if (step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar <= 0x9f))
            fail("a download name holds no control character");
        i += step.length;
    }
    if (is_saved_download(name) != (name.size() > 4 && name.ends_with(".csv"))) fail("only .csv names are saved");
    if (download_file_name(name) != name) fail("a download name cleans to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: check_placement(text); break;
        case 1: check_saved_hub(text); break;
        case 2: check_addresses(text); break;
        case 3: check_download_name(text); break;
    }
    return 0;
}
