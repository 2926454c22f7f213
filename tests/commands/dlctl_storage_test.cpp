// dlctl's storage breakdown and invoke on a real recordings folder and a
// library made by the application's own opening, filled with sqlite3; the
// preview's commands through dlctl invoke.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/library_cell.hpp"
#include "library/db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(DlctlStorage, BreakdownSplitsTheFolderByTheLibrarysContentTypes) {
  const dl::test::TempDir tmp("dl-dlctl");
  ASSERT_FALSE(tmp.path().empty());
  const fs::path root = tmp.path();
  const fs::path rec = root / "rec";
  fs::create_directories(rec / "raid");
  std::ofstream(rec / "raid" / "recording_k.mp4", std::ios::binary) << std::string(2000, 'k');
  std::ofstream(rec / "raid" / "recording_k.clog.gz", std::ios::binary) << std::string(48, 'g');
  std::ofstream(rec / "raid" / "recording_w.mp4", std::ios::binary) << std::string(900, 'w');
  const fs::path db = root / "library.db";
  ASSERT_TRUE(dl::commands::open_library_cell(db));
  const std::string insert =
      "INSERT INTO recordings (id, content_type, title, started_at, ended_at, success, file_path) "
      "VALUES ('k','raid','t',1,2,1,'" + (rec / "raid" / "recording_k.mp4").string() +
      "'),('w','raid','t',3,4,0,'" + (rec / "raid" / "recording_w.mp4").string() +
      "'),('a','arena','t',5,6,NULL,NULL);";
  ASSERT_EQ(std::system(("sqlite3 '" + db.string() + "' \"" + insert + "\"").c_str()), 0);
  EXPECT_EQ(run(std::string(DL_DLCTL_BINARY) + " storage breakdown '" + rec.string() +
                "' --db '" + db.string() + "'"),
            R"([{"category":"raid_kill","size_bytes":2048,"count":1},)"
            R"({"category":"raid_wipe","size_bytes":900,"count":1},)"
            R"({"category":"arena","size_bytes":0,"count":1}])"
            "\n");
}

// dlctl runs commands without a recorder of its own: the recorder's commands
// answer that instead of ending the program.
TEST(DlctlInvoke, TheRecordersCommandsAnswerThatThereIsNoRecorder) {
  const dl::test::TempDir tmp("dl-dlctl");
  ASSERT_FALSE(tmp.path().empty());
  const std::string env =
      "XDG_DATA_HOME='" + tmp.path().string() + "' XDG_CONFIG_HOME='" + tmp.path().string() + "' ";
  for (const char* command : {"start_preview", "stop_preview", "get_recording_status",
                              "start_recording", "stop_recording"}) {
    SCOPED_TRACE(command);
    const std::string out =
        run(env + DL_DLCTL_BINARY + " invoke " + command + " 2>/dev/null; echo $?");
    EXPECT_EQ(out, "error: \"no recorder runs in this process: `" + std::string(command) +
                       "` needs the running application\"\n1\n");
  }
}

}  // namespace
