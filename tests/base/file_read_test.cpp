#include "base/file_read.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace dl {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FileRead, ReadsWholeFilesAndSaysWhereAReadFailed) {
  test::TempDir dir;
  // Larger than one read chunk, with a NUL inside.
  std::string big(200'000, 'x');
  big[100'000] = '\0';
  write(dir.path() / "big", big);
  write(dir.path() / "empty", "");
  write(dir.path() / "small", "abc");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "small", dir.path() / "link");

  struct Case {
    const char* name;
    FileReadOptions options;
    std::optional<std::string> bytes;
    FileReadStep step;
    int error;
  };
  const Case cases[] = {
      {"big", {}, big, {}, 0},
      {"empty", {}, std::string(), {}, 0},
      {"small", {.max_bytes = 3}, "abc", {}, 0},
      {"small", {.max_bytes = 2}, std::nullopt, FileReadStep::TooLarge, EFBIG},
      {"big", {.max_bytes = 199'999}, std::nullopt, FileReadStep::TooLarge, EFBIG},
      {"missing", {}, std::nullopt, FileReadStep::Open, ENOENT},
      {"folder", {}, std::nullopt, FileReadStep::Read, EISDIR},
      {"folder", {.link = FinalLink::Refuse}, std::nullopt, FileReadStep::Open, EINVAL},
      {"link", {}, "abc", {}, 0},
      {"link", {.link = FinalLink::Refuse}, std::nullopt, FileReadStep::Open, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.options.max_bytes));
    Result<std::string, FileReadError> read = read_file_bytes(dir.path() / c.name, c.options);
    ASSERT_EQ(read.ok(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(*read, *c.bytes);
    } else {
      EXPECT_EQ(read.error().step, c.step);
      EXPECT_EQ(read.error().error, c.error);
    }
    int error = -1;
    const std::optional<std::string> whole =
        read_whole_file(dir.path() / c.name, &error, c.options.link);
    if (c.options.max_bytes == FileReadOptions{}.max_bytes) {
      EXPECT_EQ(whole, c.bytes);
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(FileRead, ReadsProcEntriesThatSayTheyAreEmpty) {
  const std::optional<std::string> status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace dl
