// Stored roster texts that need no second writing: a roster column written by
// write_roster_member_list_json reads back as members that write to the very
// same bytes, so a full read may hand such a text on as it stands instead of
// reading and writing every member and talent again.
#pragma once

#include <string_view>

namespace dl::library {

// Whether `text` is exactly the text that write_roster_member_list_json gives
// for the roster that `text` reads as: compact, keys in the record's order with
// every written key present (and "gear" / "stats" only when not empty), numbers
// in plain decimal within their types' ranges, strings valid UTF-8 with only
// the writer's escapes. False for anything else, including texts that read fine
// but are written differently; those take the reader and the writer.
bool is_written_roster_text(std::string_view text);

}  // namespace dl::library
