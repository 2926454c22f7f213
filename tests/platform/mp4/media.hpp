// Fragmented MP4 files made with Debian's ffmpeg, read back with ffprobe, and
// a small independent reader of top-level boxes for the rewrite tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "support/temp_dir.hpp"

namespace dl::recorder::fmp4_test {

namespace fs = std::filesystem;
using FileBytes = std::vector<std::uint8_t>;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline FileBytes read_bytes(const fs::path& path) {
  const std::string text = slurp(path);
  return {text.begin(), text.end()};
}

inline void write_bytes(const fs::path& path, const FileBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Starts `args` (args[0] looked up in PATH) with its output in `out`/`err`;
// returns the child's pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  ::dup2(null_fd, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a command to its end; output is collected through files in `scratch`.
inline RunResult run(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path out = scratch / "run.out";
  const fs::path err = scratch / "run.err";
  RunResult result;
  const pid_t pid = spawn(args, out, err);
  if (pid < 0) return result;
  result.exit_code = wait_exit(pid);
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

inline std::uint32_t be32(const FileBytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

struct Box {
  std::uint64_t offset;
  std::uint64_t size;
  std::string type;
  std::uint64_t end() const { return offset + size; }
};

// The complete top-level boxes (32- and 64-bit sizes; a torn box ends the list).
inline std::vector<Box> top_level_boxes(const FileBytes& bytes) {
  std::vector<Box> boxes;
  std::uint64_t pos = 0;
  while (bytes.size() - pos >= 8) {
    std::uint64_t size = be32(bytes, pos);
    if (size == 1) {
      if (bytes.size() - pos < 16) break;
      size = (std::uint64_t{be32(bytes, pos + 8)} << 32) | be32(bytes, pos + 12);
    } else if (size == 0) {
      size = bytes.size() - pos;
    }
    if (size < 8 || size > bytes.size() - pos) break;
    boxes.push_back({pos, size, std::string(bytes.begin() + pos + 4, bytes.begin() + pos + 8)});
    pos += size;
  }
  return boxes;
}

inline std::vector<std::string> box_types(const std::vector<Box>& boxes) {
  std::vector<std::string> types;
  for (const auto& box : boxes) types.push_back(box.type);
  return types;
}

// ffmpeg writes a 28-byte ftyp; the recorder's writer writes 24 bytes. The
// fragments address their data relative to their moof, so moving everything
// behind the ftyp by 4 bytes keeps the file valid.
inline FileBytes with_short_ftyp(const FileBytes& bytes) {
  const auto boxes = top_level_boxes(bytes);
  EXPECT_FALSE(boxes.empty());
  if (boxes.empty() || boxes[0].type != "ftyp" || boxes[0].size != 28) return bytes;
  FileBytes out = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', '5',
                   0, 0, 2, 0,  'i', 's', 'o', '5', 'i', 's', 'o', '6'};
  out.insert(out.end(), bytes.begin() + 28, bytes.end());
  return out;
}

// One packet as ffprobe reads it.
struct Packet {
  int stream = 0;
  std::int64_t dts = 0;
  std::int64_t pts = 0;
  std::int64_t duration = 0;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  bool key = false;
  bool operator==(const Packet&) const = default;
};

inline std::int64_t json_int(const json::Value* value) {
  if (!value) return -1;
  if (value->is_string()) return std::stoll(value->as_string());
  if (value->is_number()) return value->as_i64();
  return -1;
}

struct Probe {
  bool ok = false;
  std::vector<Packet> packets;
  std::vector<std::string> codecs;  // per stream
  std::size_t frames = 0;           // decoded frames, all streams
  std::string error;

  std::vector<Packet> stream(int index) const {
    std::vector<Packet> out;
    for (const auto& packet : packets) {
      if (packet.stream == index) out.push_back(packet);
    }
    return out;
  }
};

// ffprobe -show_streams -show_packets (and -show_frames when `frames`).
inline Probe ffprobe(const fs::path& file, const fs::path& scratch, bool frames = true) {
  std::vector<std::string> args{"ffprobe", "-v", "error", "-show_streams", "-show_packets"};
  if (frames) args.push_back("-show_frames");
  for (const char* arg : {"-of", "json"}) args.emplace_back(arg);
  args.push_back(file.string());
  const RunResult result = run(args, scratch);
  Probe probe;
  probe.error = result.err;
  if (result.exit_code != 0) return probe;
  auto parsed = json::parse(result.out);
  if (!parsed) {
    probe.error = parsed.error().text();
    return probe;
  }
  if (const auto* streams = parsed->find("streams"); streams && streams->is_array()) {
    for (const auto& stream : streams->as_array()) {
      const auto* name = stream.find("codec_name");
      probe.codecs.push_back(name && name->is_string() ? name->as_string() : "");
    }
  }
  // With both -show_packets and -show_frames ffprobe writes one list,
  // "packets_and_frames", whose items say their "type".
  const auto take = [&](const json::Value& item, std::string_view type) {
    if (type == "frame") {
      ++probe.frames;
      return;
    }
    Packet packet;
    packet.stream = static_cast<int>(json_int(item.find("stream_index")));
    packet.dts = json_int(item.find("dts"));
    packet.pts = json_int(item.find("pts"));
    packet.duration = json_int(item.find("duration"));
    packet.size = static_cast<std::uint64_t>(json_int(item.find("size")));
    packet.pos = static_cast<std::uint64_t>(json_int(item.find("pos")));
    const auto* flags = item.find("flags");
    packet.key =
        flags && flags->is_string() && !flags->as_string().empty() && flags->as_string()[0] == 'K';
    probe.packets.push_back(packet);
  };
  for (const char* key : {"packets", "frames", "packets_and_frames"}) {
    const auto* list = parsed->find(key);
    if (!list || !list->is_array()) continue;
    for (const auto& item : list->as_array()) {
      const auto* type = item.find("type");
      std::string_view kind = std::string_view(key) == "packets" ? "packet" : "frame";
      if (type && type->is_string()) kind = type->as_string();
      take(item, kind);
    }
  }
  probe.ok = true;
  return probe;
}

// The text ffmpeg prints on standard error while decoding the whole file.
inline std::string decode_errors(const fs::path& file, const fs::path& scratch) {
  const RunResult result =
      run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, scratch);
  if (result.exit_code != 0 && result.err.empty())
    return "ffmpeg exit " + std::to_string(result.exit_code);
  return result.err;
}

inline bool have_tool(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// ffmpeg options for a fragmented file: a fragment per keyframe, at most 1 s.
inline std::vector<std::string> fragmented_options() {
  return {
      "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000", "-f",
      "mp4"};
}

// A temporary folder per test, removed at the end.
// While it lives, no file this process writes grows past `bytes`: the write
// that would fails with EFBIG, as one on a full disk fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(bytes), saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool lifted_ = false;
};

class TempDir : public ::testing::Test {
 public:
  void SetUp() override {
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // Runs ffmpeg with `args` (after "-v error -y"); fails the test on error.
  void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult result = run(all, dir_);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // `seconds` of 320x240 H.264 at 30 fps with B-frames and a keyframe every
  // second, fragmented (a fragment per second, then an mfra), with a 24-byte
  // ftyp.
  fs::path make_fragmented_video(const std::string& name, int seconds) {
    const fs::path raw = dir_ / ("raw-" + name);
    std::vector<std::string> args{"-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc2=size=320x240:rate=30",
                                  "-t",
                                  std::to_string(seconds),
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "veryfast",
                                  "-g",
                                  "30",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-movflags",
                                  "+frag_keyframe+empty_moov+default_base_moof",
                                  "-frag_duration",
                                  "1000000",
                                  "-f",
                                  "mp4",
                                  raw.string()};
    ffmpeg(args);
    const fs::path file = dir_ / name;
    write_bytes(file, with_short_ftyp(read_bytes(raw)));
    return file;
  }

  dl::test::TempDir tmp_{"dl-fmp4"};
  fs::path dir_;
};

}  // namespace dl::recorder::fmp4_test
