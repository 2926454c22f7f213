#include "update/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/file_read.hpp"
#include "base/paths.hpp"
#include "log/file_writer.hpp"
#include "net/http.hpp"
#include "update/minisign.hpp"
#include "update/release_archive.hpp"

#ifndef DL_UPDATER_PUBKEY
#define DL_UPDATER_PUBKEY ""
#endif

namespace dl::update {
namespace fs = std::filesystem;
namespace {

std::optional<std::uint64_t> unsigned_decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::vector<net::HttpHeader> http_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<net::HttpHeader> out;
  for (const auto& [name, value] : headers) out.push_back({name, value, true});
  return out;
}

std::string transport_text(const net::TransportError& error) {
  std::string text = net::describe_error_chain(error);
  return text.empty() ? "the request failed" : text;
}

bool offered(const UpdaterConfig& config, const OfferedRelease& release) {
  const auto current = parse_semver(config.current_version);
  const auto candidate = parse_semver(release.version);
  if (!current || !candidate) return false;
  const int order = compare_semver(*candidate, *current);
  return config.offer == UpdaterConfig::Offer::Newer ? order > 0 : order != 0;
}

class SystemUpdatePlatform final : public UpdatePlatform {
 public:
  Result<InstalledLayout, std::string> running_copy() override {
    const auto exe = own_executable();
    if (!exe) return Err(exe.error());
    return layout_of(*exe);
  }

  Result<void, std::string> restart(const InstalledLayout& layout) override {
    const std::string raw = read_whole_file("/proc/self/cmdline").value_or(std::string());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
      const std::size_t end = raw.find('\0', start);
      args.push_back(raw.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    const std::string program = layout.executable().string();
    if (args.empty()) args.push_back(program);
    args[0] = program;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    log::flush_process_log(std::chrono::seconds(2));
    // The new program opens its own sockets, locks and files.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    return Err("cannot start " + program + ": " + std::strerror(errno));
  }
};

std::mutex g_mutex;
std::shared_ptr<UpdatePlatform> g_platform;  // guarded by g_mutex
std::optional<std::string> g_key;            // guarded by g_mutex

}  // namespace

runtime::Task<Result<std::optional<OfferedRelease>, std::string>> check_for_release(
    UpdaterConfig config) {
  std::string last_failure = "no update endpoint is configured";
  for (const std::string& endpoint : config.endpoints) {
    net::HttpRequest request;
    request.url = endpoint;
    request.headers = http_headers(config.headers);
    request.headers.push_back({"Accept", "application/json", false});
    request.timeout = config.timeout;
    auto answer = co_await net::HttpClient::shared().send(std::move(request));
    if (!answer) {
      last_failure = transport_text(answer.error());
      continue;
    }
    const std::uint16_t status = answer->status();
    if (status == 204) co_return std::optional<OfferedRelease>();
    auto body = co_await answer->read_all();
    if (!body) {
      last_failure = transport_text(body.error());
      continue;
    }
    if (status < 200 || status > 299) {
      last_failure = "the release endpoint answered with status " + std::to_string(status);
      continue;
    }
    auto release = parse_release_document(*body);
    if (!release) {
      last_failure = std::move(release).error();
      continue;
    }
    if (!offered(config, *release)) co_return std::optional<OfferedRelease>();
    release->headers = config.headers;
    co_return std::optional<OfferedRelease>(std::move(*release));
  }
  co_return Err("could not fetch a usable release document: " + last_failure);
}

runtime::Task<Result<std::string, std::string>> download_package(OfferedRelease release,
                                                                 runtime::Duration timeout,
                                                                 ChunkSink on_chunk) {
  net::HttpRequest request;
  request.url = release.url;
  request.headers = http_headers(release.headers);
  request.timeout = timeout;
  auto answer = co_await net::HttpClient::shared().send(std::move(request));
  if (!answer) co_return Err("the update download failed: " + transport_text(answer.error()));
  if (answer->status() < 200 || answer->status() > 299) {
    co_return Err("the update download failed with status " + std::to_string(answer->status()));
  }
  const auto total = unsigned_decimal(answer->header("Content-Length"));
  std::string package;
  for (;;) {
    auto chunk = co_await answer->next_chunk();
    if (!chunk) co_return Err("the update download failed: " + transport_text(chunk.error()));
    if (!*chunk) break;
    package += **chunk;
    if (on_chunk) on_chunk((*chunk)->size(), total);
  }
  if (total && package.size() != *total) {
    co_return Err(std::string("the update download ended early"));
  }
  co_return package;
}

Result<InstalledLayout, std::string> layout_of(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  const fs::path root = bin.parent_path();
  std::error_code ec;
  const std::string refusal =
      "this copy of DuskLanterns is not an installed layout in a folder of its own (install it "
      "with cmake --install --prefix FOLDER); it cannot update itself";
  if (executable.filename() != "dusklanterns" || bin.filename() != "bin" || root.empty() ||
      !fs::is_directory(root / "share" / "dusklanterns", ec)) {
    return Err(refusal);
  }
  // The swap replaces the whole folder: it must hold this program alone.
  auto only = [&](const fs::path& folder, std::initializer_list<std::string_view> names) {
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    }
    return !ec;
  };
  if (!only(root, {"bin", "share"}) || !only(bin, {"dusklanterns", "dlctl"}) ||
      !only(root / "share", {"dusklanterns"})) {
    return Err(refusal);
  }
  return InstalledLayout{root};
}

Result<void, std::string> install_package(std::string_view package, std::string_view signature,
                                          std::string_view public_key,
                                          const InstalledLayout& layout) {
  if (public_key.empty()) return Err(std::string(kNoPublicKeyText));
  if (auto verified = verify_minisign(package, signature, public_key); !verified) {
    return verified;
  }
  const fs::path root = layout.root;
  const fs::path staging = root.parent_path() / ("." + root.filename().string() + ".update-" +
                                                 std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (auto unpacked = unpack_release_archive(package, staging); !unpacked) {
    fs::remove_all(staging, ec);
    return unpacked;
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    const std::string reason = std::strerror(errno);
    fs::remove_all(staging, ec);
    return Err("cannot switch the update in: " + reason);
  }
  fs::remove_all(staging, ec);  // the previous copy
  return {};
}

std::optional<InstallBlock> install_block(UpdatePlatform& platform) {
  auto layout = platform.running_copy();
  if (!layout) return InstallBlock{"not_installed_layout", std::move(layout).error()};
  if (updater_public_key().empty()) {
    return InstallBlock{"no_public_key", std::string(kNoPublicKeyText)};
  }
  return std::nullopt;
}

std::shared_ptr<UpdatePlatform> update_platform() {
  std::lock_guard lock(g_mutex);
  if (!g_platform) g_platform = std::make_shared<SystemUpdatePlatform>();
  return g_platform;
}

void set_update_platform(std::shared_ptr<UpdatePlatform> platform) {
  std::lock_guard lock(g_mutex);
  g_platform = std::move(platform);
}

std::string updater_public_key() {
  std::lock_guard lock(g_mutex);
  return g_key.value_or(DL_UPDATER_PUBKEY);
}

void set_updater_public_key(std::string key) {
  std::lock_guard lock(g_mutex);
  g_key = std::move(key);
}

}  // namespace dl::update
