// The roster refresh: talents, specialisation, combat stats and gear of a
// recording's roster read again from the COMBATANT_INFO lines of its saved
// combat-log slice ("<video>.clog.gz"). Blocking (file reads); any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "records/pull.hpp"

namespace dl::commands {

// Updates the members of `roster` found in the slice (by guid, else by the
// name before its first "-"). True when a member changed. Never fails: an
// empty roster, a missing slice or a slice without COMBATANT_INFO lines give
// false and leave the roster as it is. Damaged data (a decompression error, a
// line that is not UTF-8) ends the reading; the lines before it count.
bool reparse_talents_from_logs(const std::filesystem::path& video,
                               std::vector<records::RosterMember>& roster);

}  // namespace dl::commands

namespace dl::commands {

// The "lust" spans of a decompressed slice: one per bloodlust-type buff on a
// player that comes 40 s or more after the previous span's start, counted in
// whole seconds from the slice's first encounter or keystone start (forward
// across midnight); buffs before that start are ignored.
std::vector<records::TimelineSpan> lust_spans_of_slice(std::string_view text);

}  // namespace dl::commands
