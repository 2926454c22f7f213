#include "commands/diagnostics_bundle.hpp"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/app_info.hpp"
#include "base/paths.hpp"
#include "shell/health.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

// The newest log file keeps the report small enough for one upload.
constexpr std::size_t kMaxLogBytes = 4 << 20;

std::mutex g_mutex;
DiagnosticsBuilder g_builder;  // guarded by g_mutex

std::string newest_log_text() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(logs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (files.empty()) return "";
  std::sort(files.begin(), files.end());
  std::ifstream in(files.back(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string whole = text.str();
  if (whole.size() > kMaxLogBytes) whole.erase(0, whole.size() - kMaxLogBytes);
  return "== " + files.back().filename().string() + "\n" + whole;
}

Result<DiagnosticsBundle, std::string> default_bundle() {
  const records::SystemSupport support = shell::linux_system_support();
  std::string text;
  text += std::string(kProductName) + " " + std::string(kAppVersion) + "\n";
  text += "system: " + support.os_version + "\n";
  text += std::string("can record: ") + (support.can_record ? "true" : "false") + "\n\n";
  text += newest_log_text();
  return gzip_diagnostics(text);
}

}  // namespace

Result<DiagnosticsBundle, std::string> gzip_diagnostics(const std::string& text) {
  z_stream stream{};
  // 15 window bits + 16: a gzip wrapper.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err(std::string("gzip diagnostics: ") + (stream.msg ? stream.msg : "init failed"));
  }
  DiagnosticsBundle bundle;
  bundle.gz_bytes.resize(deflateBound(&stream, text.size()) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(bundle.gz_bytes.data());
  stream.avail_out = static_cast<uInt>(bundle.gz_bytes.size());
  const int status = deflate(&stream, Z_FINISH);
  if (status != Z_STREAM_END) {
    std::string message = stream.msg ? stream.msg : "stream not finished";
    deflateEnd(&stream);
    return Err("gzip finish: " + message);
  }
  bundle.gz_bytes.resize(stream.total_out);
  deflateEnd(&stream);
  return bundle;
}

void set_diagnostics_builder(DiagnosticsBuilder builder) {
  std::lock_guard lock(g_mutex);
  g_builder = std::move(builder);
}

Result<DiagnosticsBundle, std::string> build_diagnostics_bundle() {
  DiagnosticsBuilder builder;
  {
    std::lock_guard lock(g_mutex);
    builder = g_builder;
  }
  return builder ? builder() : default_bundle();
}

}  // namespace dl::commands
