// The one rule for every file the user names (screenshots, exports, saved
// videos) on real folders, and the targets chosen during a run.
#include "commands/save_targets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

// `count` times `c`, then `tail`.
std::string repeated(std::size_t count, char c, std::string_view tail = {}) {
  std::string out(count, c);
  out.append(tail);
  return out;
}

class SaveTargetRule : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(home_ / "Videos");
    std::ofstream(data_ / "library.db") << "the library";
    std::ofstream(home_ / "Videos" / "taken.png") << "mine";
    fs::create_symlink(home_ / "nowhere.png", home_ / "Videos" / "link.png");
    fs::create_directory_symlink(data_, home_ / "data-link");
  }
  dl::test::TempDir tmp_{"dl-save-targets"};
  fs::path home_ = tmp_.path() / "home";
  fs::path data_ = tmp_.path() / "home" / ".local" / "share" / "DuskLanterns";
};

TEST_F(SaveTargetRule, EveryNamedFileFollowsOneRule) {
  const std::string videos = (home_ / "Videos").string();
  // Names at and past what one folder entry takes (255 bytes).
  auto in_videos = [&](const std::string& name) { return (home_ / "Videos" / name).string(); };
  const std::string longest = in_videos(repeated(251, 'a', ".png"));
  const std::string one_more = in_videos(repeated(252, 'a', ".png"));
  const std::string long_bare = in_videos(repeated(252, 'a'));
  const std::string long_folder = in_videos(repeated(256, 'd', "/x.png"));
  fs::path deep_path = home_ / "Videos";
  while (deep_path.native().size() < 4100) deep_path /= "folder";
  const std::string deep = (deep_path / "x.png").string();
  struct Case {
    std::string path;
    std::string extension;
    std::optional<SaveFault> fault;
    std::string taken;  // the path written when there is no fault
  };
  const Case cases[] = {
      {videos + "/shot.png", ".png", std::nullopt, videos + "/shot.png"},
      {videos + "/shot", ".png", std::nullopt, videos + "/shot.png"},
      {videos + "/Shot.PNG", ".png", std::nullopt, videos + "/Shot.PNG"},
      {videos + "//a/../shot.png", ".png", SaveFault::ParentStep, ""},
      {videos + "/./shot.mp4", ".mp4", std::nullopt, videos + "/shot.mp4"},
      {videos + std::string("/a\0b.png", 8), ".png", SaveFault::ControlCharacter, ""},
      {videos + "/a\nb.png", ".png", SaveFault::ControlCharacter, ""},
      {videos + "/a\x7f.png", ".png", SaveFault::ControlCharacter, ""},
      {videos + "/a\xc2\x85.png", ".png", SaveFault::ControlCharacter, ""},
      {"Videos/shot.png", ".png", SaveFault::NotAbsolute, ""},
      {"", ".png", SaveFault::NotAbsolute, ""},
      {videos + "/", ".png", SaveFault::NoName, ""},
      {videos + "/evil.sh", ".png", SaveFault::WrongExtension, ""},
      {videos + "/shot.png.sh", ".png", SaveFault::WrongExtension, ""},
      {videos + "/clip.png", ".mp4", SaveFault::WrongExtension, ""},
      {(data_ / "views" / "evil.json").string(), ".json", SaveFault::InsideData, ""},
      {(data_ / "library.db").string(), ".db", SaveFault::InsideData, ""},
      {(data_ / "config.toml.new").string(), ".new", SaveFault::InsideData, ""},
      {(data_ / "shot.png").string(), ".png", SaveFault::InsideData, ""},
      {(home_ / "data-link" / "shot.png").string(), ".png", SaveFault::InsideData, ""},
      {"/dev/shm/x.png", ".png", SaveFault::SystemFolder, ""},
      {"/proc/self/x.png", ".png", SaveFault::SystemFolder, ""},
      {"/x.png", ".png", SaveFault::SystemFolder, ""},
      {(home_ / "missing" / "x.png").string(), ".png", SaveFault::FolderMissing, ""},
      {videos + "/taken.png/x.png", ".png", SaveFault::FolderMissing, ""},
      {videos + "/taken.png", ".png", SaveFault::Exists, ""},
      {videos + "/link.png", ".png", SaveFault::Exists, ""},
      {longest, ".png", std::nullopt, longest},
      {one_more, ".png", SaveFault::TooLong, ""},
      {long_bare, ".png", SaveFault::TooLong, ""},
      {long_folder, ".png", SaveFault::TooLong, ""},
      {deep, ".png", SaveFault::TooLong, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = check_save_target(c.path, c.extension, data_, TakenName::Refused);
    if (c.fault) {
      ASSERT_FALSE(got) << got->string();
      EXPECT_EQ(got.error(), *c.fault) << save_fault_text(got.error(), c.extension);
    } else {
      ASSERT_TRUE(got) << save_fault_text(got.error(), c.extension);
      EXPECT_EQ(got->string(), c.taken);
    }
  }
  // A download goes beside a taken name; every other rule holds for it too.
  auto taken = check_save_target(videos + "/taken.png", ".png", data_, TakenName::Allowed);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->string(), videos + "/taken.png");
  auto data = check_save_target((data_ / "library.db").string(), ".mp4", data_, TakenName::Allowed);
  EXPECT_FALSE(data);
  // A download's name leaves room for its part file's name.
  const std::size_t room = 255 - kDownloadPartNameRoom - 4;
  EXPECT_TRUE(check_save_target(in_videos(repeated(room, 'v', ".mp4")), ".mp4", data_,
                                TakenName::Allowed));
  auto past = check_save_target(in_videos(repeated(room + 1, 'v', ".mp4")), ".mp4", data_,
                                TakenName::Allowed);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), SaveFault::TooLong);
  EXPECT_EQ(save_fault_text(past.error(), ".mp4"), "the path is longer than the system takes");
  // Nothing was written or made on the way.
  EXPECT_FALSE(fs::exists(home_ / "missing"));
  EXPECT_FALSE(fs::exists(data_ / "views"));
}

TEST_F(SaveTargetRule, AFolderThatCannotBeWrittenIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into every folder";
  const fs::path locked = home_ / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  auto got = check_save_target((locked / "x.png").string(), ".png", data_, TakenName::Refused);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SaveFault::FolderNotWritable);
  EXPECT_EQ(save_fault_text(got.error(), ".png"), "the folder cannot be written");
}

TEST_F(SaveTargetRule, AFolderForSeveralFilesFollowsTheFolderRules) {
  struct Case {
    std::string folder;
    std::optional<SaveFault> fault;
    std::string taken;
  };
  const std::string videos = (home_ / "Videos").string();
  const Case cases[] = {
      {videos, std::nullopt, videos},
      {videos + "/", std::nullopt, videos},
      {videos + "/../Videos", SaveFault::ParentStep, ""},
      {data_.string(), SaveFault::InsideData, ""},
      {(home_ / "data-link").string(), SaveFault::InsideData, ""},
      {"/dev/shm", SaveFault::SystemFolder, ""},
      {(home_ / "missing").string(), SaveFault::FolderMissing, ""},
      {"Videos", SaveFault::NotAbsolute, ""},
      {(home_ / "Videos" / repeated(256, 'd')).string(), SaveFault::TooLong, ""},
      {videos + "\t", SaveFault::ControlCharacter, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = check_save_folder(c.folder, data_);
    if (c.fault) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.fault);
    } else {
      ASSERT_TRUE(got) << save_fault_text(got.error(), "");
      EXPECT_EQ(got->string(), c.taken);
    }
  }
}

TEST(SaveFaultTexts, NameWhatTheFieldShows) {
  EXPECT_EQ(save_fault_text(SaveFault::WrongExtension, ".mp4"), "the name must end in .mp4");
  EXPECT_EQ(save_fault_text(SaveFault::Exists, ".png"), "a file of that name exists");
  EXPECT_EQ(save_fault_text(SaveFault::InsideData, ".png"),
            "the folder is the application's data folder");
}

TEST(VideoSaveTargets, ThePathsAndTheFoldersChosenOnly) {
  remember_video_save_target("/home/u/Videos/Bo - Plexus.mp4");
  remember_video_save_folder("/home/u/Guild/");
  EXPECT_TRUE(is_chosen_video_save_target("/home/u/Videos/Bo - Plexus.mp4"));
  EXPECT_FALSE(is_chosen_video_save_target("/home/u/Videos/Bo - Plexus (2).mp4"));
  EXPECT_TRUE(is_chosen_video_save_target("/home/u/Guild/Cy - Plexus.mp4"));
  EXPECT_FALSE(is_chosen_video_save_target("/home/u/Guild/sub/Cy - Plexus.mp4"));
  EXPECT_FALSE(is_chosen_video_save_target("/home/u/Guild"));
  EXPECT_FALSE(is_chosen_video_save_target("/home/u/.local/share/DuskLanterns/library.db"));
  for (int i = 0; i < 64; ++i) remember_video_save_target("/v/" + std::to_string(i) + ".mp4");
  EXPECT_FALSE(is_chosen_video_save_target("/home/u/Videos/Bo - Plexus.mp4"));
  EXPECT_TRUE(is_chosen_video_save_target("/v/0.mp4"));
  EXPECT_TRUE(is_chosen_video_save_target("/home/u/Guild/Cy - Plexus.mp4"));
}

}  // namespace
}  // namespace dl::commands
