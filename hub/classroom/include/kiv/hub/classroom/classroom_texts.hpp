/*
 * Fixed wording kept as compile-time string views into static storage, so a handler can hand one
 * on without lifetime worries and copies it into a std::string when its answer must own the text.
 * The wording carries no error code, so a caller learns the reason from the text alone.
 */
#pragma once

// The texts the classroom's requests refuse with: accounts, PCs, the room,
// classes, presenting, the full-size view and Take Control.

#include <string_view>

namespace kiv::hub {

// Shared by PIN change, PIN reset and removal, and also given when the account disappears between
// the lookup and the save.
inline constexpr std::string_view no_such_account_text = "There is no account with that name.";
inline constexpr std::string_view wrong_current_pin_text = "Your current PIN is not right.";
inline constexpr std::string_view pin_not_saved_text = "Could not save the new PIN.";
inline constexpr std::string_view name_taken_text = "That name is already taken.";
inline constexpr std::string_view reset_own_pin_text = "Change your own PIN with Change PIN.";
inline constexpr std::string_view remove_self_text = "You cannot remove your own account.";
// Given when the account to remove is an admin and the count of admins, itself included, is below
// 2.
inline constexpr std::string_view last_admin_text = "The lab needs at least one admin.";
inline constexpr std::string_view account_not_removed_text = "Could not remove the account.";
// The 32 is part of the wording and follows no constant, so a changed limit needs this text
// changed too.
inline constexpr std::string_view pc_name_rule_text = "Enter a PC name of up to 32 characters.";
inline constexpr std::string_view pc_name_taken_text = "Another PC already has this name.";
inline constexpr std::string_view pc_name_not_saved_text = "Could not save the PC name.";
inline constexpr std::string_view room_not_saved_text = "Could not save the room.";
inline constexpr std::string_view desk_outside_text = "that desk is outside the room";
inline constexpr std::string_view class_name_rule_text = "Enter a class name of up to 60 characters.";
inline constexpr std::string_view class_running_text = "A class is already running in this lab. End it first.";
inline constexpr std::string_view present_targets_text = "those PCs cannot be presented to";
inline constexpr std::string_view another_presenter_text = "Another teacher is presenting. Wait until they stop.";
inline constexpr std::string_view only_presenter_stops_text = "Only the teacher who is presenting can stop it.";
// Names a set of targets rather than a reason for refusing, hence no capital and no full stop.
inline constexpr std::string_view every_pc_text = "every PC";
inline constexpr std::string_view start_class_to_view_text = "Start a class to see the students' screens.";
inline constexpr std::string_view control_needs_update_text =
    "This PC needs a newer Talvek Kiv. Update it in Settings \u2192 Student PCs.";
inline constexpr std::string_view control_unsupported_text = "Take Control does not work on this PC yet.";
inline constexpr std::string_view show_full_screen_first_text = "Show this PC full screen first.";
inline constexpr std::string_view controlled_by_other_text = "Another teacher has control of this PC.";

}  // namespace kiv::hub
