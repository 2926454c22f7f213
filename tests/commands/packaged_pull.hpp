// A pull of the library with its analysis package: the video (a few bytes),
// beside it the events table of the given rows as the event-table library
// writes it and the side tables' document, and the recording's row, finished
// with the video's path.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/package.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "runtime/cells.hpp"
#include "wcl-parser/output.hpp"

namespace dl::commands::testing {

// Side tables without an actor, a fight, a cast or an aura.
inline constexpr const char* kEmptySideTables =
    R"({"actors": [], "fights": [], "casts": [], "auras": []})";

struct PackagedPull {
  std::string id = "rec-1";
  std::filesystem::path video;
  std::string content_type = "manual";
  std::string title = "Pull";
  std::vector<wcl::WclEvent> events;
  std::string side_tables = kEmptySideTables;
};

// Writes the pull's files and adds its row to `db`. Fails the test (fatally)
// when a table or the row cannot be written: call it in ASSERT_NO_FATAL_FAILURE.
inline void add_packaged_pull(const runtime::Locked<library::LibraryDb>& db,
                              const PackagedPull& pull) {
  std::ofstream(pull.video) << "video";
  auto events = wcl::build_event_columns(pull.events);
  ASSERT_TRUE(events);
  const analysis::AnalysisPaths paths = analysis::analysis_paths(pull.video);
  std::ofstream(paths.events, std::ios::binary) << *events;
  std::ofstream(paths.meta) << pull.side_tables;
  auto guard = db->lock();
  ASSERT_TRUE(guard);
  library::ActiveRecording row;
  row.id = pull.id;
  row.content_type = pull.content_type;
  row.title = pull.title;
  ASSERT_TRUE(library::insert_recording(**guard, row));
  library::FinishArgs finish;
  finish.id = pull.id;
  finish.file_path = pull.video.string();
  ASSERT_TRUE(library::finish_recording(**guard, finish));
}

}  // namespace dl::commands::testing
