#include "library/icon_cache.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/file_read.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"

namespace dl::library::icons {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::icon_cache";
constexpr std::int64_t kFreshSecs = 2'592'000;
constexpr std::int64_t kFailureSecs = 600;
constexpr std::size_t kMaxName = 160;
constexpr std::size_t kMaxBody = 262'144;

struct State {
  std::shared_mutex base_lock;
  std::optional<std::string> base;  // guarded by base_lock
  std::mutex failures_lock;
  std::map<std::pair<std::uint16_t, std::string>, runtime::SteadyTime> failures;  // guarded
};
State& state() {
  static State s;
  return s;
}
std::atomic<std::uint32_t> g_tmp_counter{0};

runtime::Clock& clock_of(runtime::Clock* clock) {
  return clock != nullptr ? *clock : runtime::system_clock();
}

const char* image_type(std::string_view b) {
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xD8 && static_cast<unsigned char>(b[2]) == 0xFF) {
    return "image/jpeg";
  }
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0x89 && b.substr(1, 3) == "PNG") {
    return "image/png";
  }
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return nullptr;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The host of an absolute "scheme://authority/..." address, lower-cased.
std::optional<std::string> url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == ' ' || c == '\\' || static_cast<unsigned char>(c) < 0x21) return std::nullopt;
  }
  return out;
}

// The bytes of a file of the cache, never through a symbolic link: neither
// the file nor a folder between it and the cache folder may be one.
std::optional<std::string> read_whole(const fs::path& file) {
  std::error_code ec;
  for (fs::path at = file.parent_path(); !at.empty(); at = at.parent_path()) {
    if (fs::is_symlink(fs::symlink_status(at, ec))) return std::nullopt;
    if (at.filename() == "icon-cache" || at == at.parent_path()) break;
  }
  return read_whole_file(file, nullptr, FinalLink::Refuse);
}

}  // namespace

bool is_safe_icon_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '\'' || c == '(' || c == ')') {
      continue;
    }
    if (c != '%' || i + 2 >= name.size()) return false;
    const int hi = hex_digit_value(name[i + 1]);
    const int lo = hex_digit_value(name[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const int byte = hi * 16 + lo;
    if (byte < 0x20 || byte == '.' || byte == '/' || byte == '\\') return false;
    i += 2;
  }
  return true;
}

std::optional<IconRequest> parse_icon_request(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view name = path.substr(slash + 1);
  const std::optional<std::uint16_t> size = parse_decimal<std::uint16_t>(path.substr(0, slash));
  if (size != 18 && size != 36 && size != 56) return std::nullopt;
  if (name.empty() || name.size() > kMaxName || name.front() == '.' ||
      name.find("..") != std::string_view::npos || !is_safe_icon_name(name)) {
    return std::nullopt;
  }
  return IconRequest{*size, std::string(name)};
}

bool is_allowed_icon_base(std::string_view base, const std::vector<std::string>& domains) {
  if (!base.starts_with("https://")) return false;
  if (base.find("{size}") == std::string_view::npos || base.find("{icon}") == std::string_view::npos) {
    return false;
  }
  const std::string probe = replace_all(replace_all(std::string(base), "{size}", "s"), "{icon}", "i");
  auto host = url_host(probe);
  if (!host) return false;
  for (const std::string& domain : domains) {
    if (domain.empty()) continue;
    if (*host == domain) return true;
    if (host->size() > domain.size() && host->ends_with(domain) &&
        (*host)[host->size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

IconResponse icon_response(std::string bytes) {
  const char* type = image_type(bytes);
  return {200, type ? type : "application/octet-stream", std::move(bytes)};
}

void record_icon_failure(const IconRequest& request, runtime::Clock& clock) {
  std::lock_guard lock(state().failures_lock);
  state().failures[{request.size, request.name}] = clock.now();
}

bool icon_recently_failed(const IconRequest& request, runtime::Clock& clock) {
  std::lock_guard lock(state().failures_lock);
  auto it = state().failures.find({request.size, request.name});
  if (it == state().failures.end()) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - it->second);
  return elapsed.count() < kFailureSecs;
}

std::optional<std::string> load_icon_base(const fs::path& cache_dir,
                                          const std::vector<std::string>& domains) {
  {
    std::shared_lock lock(state().base_lock);
    if (state().base) return state().base;
  }
  auto text = read_whole(cache_dir / "icon_base.txt");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string base(trim_ascii(*text));
  if (!is_allowed_icon_base(base, domains)) return std::nullopt;
  std::unique_lock lock(state().base_lock);
  state().base = base;
  return base;
}

bool set_icon_base(std::string_view base_arg, const fs::path& data_dir,
                   const std::vector<std::string>& domains) {
  const std::string base(trim_ascii(base_arg));
  if (!is_allowed_icon_base(base, domains)) return false;
  std::unique_lock lock(state().base_lock);
  if (state().base == base) return true;
  state().base = base;
  const fs::path dir = data_dir / "icon-cache";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream out(dir / "icon_base.txt", std::ios::binary | std::ios::trunc);
  out << base;
  out.close();
  if (!out) DL_WARN(kTarget, "icon cache: could not store base: {}", "write failed");
  return true;
}

Result<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(ec);
  }
  const std::uint32_t n = g_tmp_counter.fetch_add(1);
  const fs::path tmp = path.parent_path() / ("." + std::to_string(n) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return Err(std::make_error_code(std::errc::io_error));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Err(ec);
  }
  return Ok{};
}

runtime::Task<IconResponse> serve_icon_request(std::string path, IconCacheEnv env) {
  runtime::Clock& clock = clock_of(env.clock);
  const fs::path cache_dir = env.data_dir / "icon-cache";
  auto request = parse_icon_request(path);
  if (!request) co_return IconResponse{400, "", ""};
  const fs::path file = cache_dir / std::to_string(request->size) / request->name;

  std::optional<std::string> cached = read_whole(file);
  if (cached && !image_type(*cached)) cached.reset();
  if (cached) {
    std::error_code ec;
    const auto modified = fs::last_write_time(file, ec);
    if (!ec) {
      const auto modified_wall = std::chrono::file_clock::to_sys(modified);
      const auto now = clock.wall_now();
      if (modified_wall <= now) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified_wall).count();
        if (age < kFreshSecs) co_return icon_response(std::move(*cached));
      }
    }
  }
  auto fallback = [&]() -> IconResponse {
    if (cached) return icon_response(std::move(*cached));
    return IconResponse{404, "", ""};
  };
  if (icon_recently_failed(*request, clock)) co_return fallback();
  auto base = load_icon_base(cache_dir, env.domains);
  if (!base || !env.download) co_return fallback();
  const std::string url =
      replace_all(replace_all(*base, "{size}", std::to_string(request->size)), "{icon}", request->name);
  auto got = co_await env.download(url);
  if (!got) co_return fallback();
  if (got->status >= 200 && got->status <= 299) {
    if (got->body.size() >= 3 && got->body.size() <= kMaxBody && image_type(got->body)) {
      if (auto written = write_file_atomic(file, got->body); !written) {
        DL_DEBUG(kTarget, "icon cache: could not write {}: {}", file.string(), written.error().message());
      }
      co_return icon_response(std::move(got->body));
    }
    co_return fallback();
  }
  if (got->status == 404) record_icon_failure(*request, clock);
  co_return fallback();
}

void reset_icon_state() {
  {
    std::unique_lock lock(state().base_lock);
    state().base.reset();
  }
  std::lock_guard lock(state().failures_lock);
  state().failures.clear();
}

}  // namespace dl::library::icons
