#include "base/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace dl {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A read of the file `name` with `options`: its bytes, or where and why it
// failed.
struct ReadCase {
  const char* name;
  FileReadOptions options;
  std::optional<std::string> bytes;
  FileReadStep step;
  int error;
};

void expect_read(const fs::path& dir, const ReadCase& c) {
  Result<std::string, FileReadError> read = read_file_bytes(dir / c.name, c.options);
  ASSERT_EQ(read.ok(), c.bytes.has_value());
  if (c.bytes) {
    EXPECT_EQ(*read, *c.bytes);
  } else {
    EXPECT_EQ(read.error().step, c.step);
    EXPECT_EQ(read.error().error, c.error);
  }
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

  const ReadCase cases[] = {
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
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.options.max_bytes));
    expect_read(dir.path(), c);
    int error = -1;
    const std::optional<std::string> whole =
        read_whole_file(dir.path() / c.name, &error, c.options.link);
    if (c.options.max_bytes == FileReadOptions{}.max_bytes) {
      EXPECT_EQ(whole, c.bytes);
      EXPECT_EQ(error, c.error);
    }
  }
}

// A read that takes regular files only meets a FIFO, a device, a folder or a
// file past its bound at the open step: it neither waits for a FIFO's writer
// nor reads a device or a large file's bytes. Links to regular files are
// followed.
TEST(FileRead, ARegularFileReadRefusesWhatIsNoPlainFileAtOnce) {
  test::TempDir dir;
  write(dir.path() / "small", "abc");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink(dir.path() / "small", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  {
    std::ofstream sparse(dir.path() / "sparse", std::ios::binary);
  }
  fs::resize_file(dir.path() / "sparse", 200u << 20);
  constexpr std::size_t kBound = 8u << 20;
  const ReadCase cases[] = {
      {"fifo", {.kind = FileKind::Regular}, std::nullopt, FileReadStep::Open, EINVAL},
      {"fifo", {.link = FinalLink::Refuse}, std::nullopt, FileReadStep::Open, EINVAL},
      {"zero", {.kind = FileKind::Regular}, std::nullopt, FileReadStep::Open, EINVAL},
      {"folder", {.kind = FileKind::Regular}, std::nullopt, FileReadStep::Open, EINVAL},
      {"sparse", {.kind = FileKind::Regular, .max_bytes = kBound}, std::nullopt,
       FileReadStep::TooLarge, EFBIG},
      {"link", {.kind = FileKind::Regular, .max_bytes = kBound}, "abc", {}, 0},
      {"zero", {.max_bytes = kBound}, std::nullopt, FileReadStep::TooLarge, EFBIG},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Should the read wait on the FIFO after all, a writer that comes and
    // goes ends the wait, so that the test fails instead of hanging.
    std::promise<void> returned;
    std::thread guard([&, done = returned.get_future()]() mutable {
      if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
      const int writer = ::open((dir.path() / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    });
    expect_read(dir.path(), c);
    returned.set_value();
    guard.join();
  }
}

TEST(FileRead, ReadsProcEntriesThatSayTheyAreEmpty) {
  const std::optional<std::string> status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace dl
