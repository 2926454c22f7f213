// The line parser: one pass over a combat-log slice into a WclParser (fights,
// event rows, side records, actors, parses). It has no error result: lines it
// cannot use are skipped.
#pragma once

#include <cstdint>
#include <istream>
#include <string_view>
#include <vector>

#include "wcl-parser/records.hpp"

namespace dl::wcl {

// The whole slice in memory: lines split at line feeds, one trailing carriage
// return removed, invalid UTF-8 replaced by U+FFFD.
WclParser wcl_event_record_writer(std::string_view bytes, std::string_view report_id);

// A line reader: the first read error or the first line that is not valid
// UTF-8 ends the input there; the lines before it are parsed normally.
WclParser wcl_event_record_writer(std::istream& lines, std::string_view report_id);

// The top owner of an actor (at most eight owner links followed).
uint32_t root_owner_actor(const std::vector<WclActor>& actors, uint32_t actor_id);

// One record per fight and player with damage, healing or deaths.
std::vector<WclParse> build_parses(const WclParser& state, std::string_view report_id);

}  // namespace dl::wcl
