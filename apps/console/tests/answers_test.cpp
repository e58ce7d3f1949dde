/*
 * Fixes the JSON text in which link states and command errors are reported, and checks that the
 * shared link hands back what was last set. The JSON tests compare the dumped text rather than
 * parsed values, so member order, spelling and the absence of extra members all count.
 */
#include <gtest/gtest.h>

#include <kiv/console/command_error.hpp>
#include <kiv/console/lab_link.hpp>

namespace kiv::console {
namespace {

// An object that sorted its keys would put "hub" before "state" and fail here, so the writer has
// to keep insertion order.
TEST(LabLinkJson, WritesStateFirstAndFieldsInOrder) {
    const struct {
        LabLink link;
        std::string json;
    } cases[] = {
        {link::Local{}, R"({"state":"local"})"},
        {link::Connecting{"10.0.0.5:7400"}, R"({"state":"connecting","hub":"10.0.0.5:7400"})"},
        {link::Connected{"h:1", "ab12 cd34"}, R"({"state":"connected","hub":"h:1","fingerprint":"ab12 cd34"})"},
        {link::Unreachable{"h:1"}, R"({"state":"unreachable","hub":"h:1"})"},
        {link::NotTrusted{"h:1", "f"}, R"({"state":"not_trusted","hub":"h:1","fingerprint":"f"})"},
        {link::OtherLab{"h:1", "f", "e"}, R"({"state":"other_lab","hub":"h:1","fingerprint":"f","expected":"e"})"},
        {link::Failed{"h:1", "a: b"}, R"({"state":"failed","hub":"h:1","detail":"a: b"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(lab_link_json(c.link).dump(), c.json);
}

TEST(SharedLabLink, ReplacesTheWholeValue) {
    // The new value is of another alternative than the first, so nothing of Connecting may remain
    // after the set.
    SharedLabLink shared(link::Connecting{"a:7400"});
    shared.set(link::Failed{"a:7400", "why"});
    EXPECT_EQ(shared.get(), LabLink(link::Failed{"a:7400", "why"}));
}

// Errors come from three makers here, and all must yield the same two members. For cannot_save the
// detail is the system's message for the error code, with no path or prefix added.
TEST(CommandErrorJson, HasCodeAndDetailOnly) {
    const struct {
        CommandError error;
        std::string json;
    } cases[] = {
        {command_error(CommandCode::bad_address, "lab room 2"), R"({"code":"bad_address","detail":"lab room 2"})"},
        {command_error(CommandCode::this_computer, "localhost:7400"),
         R"({"code":"this_computer","detail":"localhost:7400"})"},
        {command_error_from(CommandCode::unreachable, std::string("x")), R"({"code":"unreachable","detail":"x"})"},
        {command_error(CommandCode::not_a_lab, "y"), R"({"code":"not_a_lab","detail":"y"})"},
        {command_error(CommandCode::changed_meanwhile, "ab"), R"({"code":"changed_meanwhile","detail":"ab"})"},
        {cannot_save_error(std::make_error_code(std::errc::permission_denied)),
         R"({"code":"cannot_save","detail":"Permission denied"})"},
        {command_error(CommandCode::set_by_environment, "KIV_REMOTE_HUB"),
         R"({"code":"set_by_environment","detail":"KIV_REMOTE_HUB"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_command_error(c.error).dump(), c.json);
}

}  // namespace
}  // namespace kiv::console
