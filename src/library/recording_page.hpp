// A page of full recordings read for the interface's list and written as its
// answer: the same rows as list_recordings_rows and the same bytes as writing
// them with write_library_recording_list_json, but a roster column that is
// already in the writer's form (see roster_text.hpp) is kept as its text and
// copied into the answer instead of being read and written member by member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "library/db.hpp"
#include "records/library.hpp"

namespace dl::library {

struct PageRow {
  // The full record; its roster is empty when roster_text is set.
  records::LibraryRecording record;
  // The stored roster column, when it is in the writer's form.
  std::optional<std::string> roster_text;
};

struct RecordingPage {
  std::vector<PageRow> rows;
  // Bytes of the JSON column texts the rows were read from.
  std::size_t text_bytes = 0;
};

// The rows of list_recordings_rows(db, limit, offset), in its order, with the
// same failures. REQUIRES: the caller holds the db lock.
Result<RecordingPage, DbError> read_recording_page(LibraryDb& db, std::uint32_t limit,
                                                   std::uint32_t offset);

// Appends the page as one JSON array ("[]" for no rows), into room taken once.
void write_recording_page_json(std::string& out, const RecordingPage& page);

}  // namespace dl::library
