// Addresses and the licence notice handed to the desktop's opener, game-data
// files fetched from the service, and the advanced-logging state of the
// followed combat log.
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud/oauth.hpp"
#include "cloud/service_url.hpp"
#include "commands/call.hpp"
#include "net/http.hpp"
#include "platform/system/opener.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

Outcome backend(std::string text) { return encode(CommandError::backend(std::move(text))); }

// Runs a blocking open on the blocking pool (in place without a runtime).
runtime::Task<Result<void, std::string>> open_blocking(
    std::function<Result<void, std::string>()> open) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return open();
  auto ran = co_await rt->spawn_blocking(std::move(open));
  if (!ran) co_return Err(runtime::join_failure_text("open task", ran.error()));
  co_return std::move(*ran);
}

// The folder of the installed resources of the running program.
Result<fs::path, std::string> resource_dir() {
  const auto exe = own_executable();
  if (!exe) return Err("resource folder: " + exe.error());
  return resource_dir_of(*exe);
}

// Both the body and its decompressed text stop at 64 MiB.
constexpr std::size_t kGamedataLimit = 64u * 1024 * 1024;

// The gzip stream's text, cut after kGamedataLimit bytes; Err: the inflater's
// complaint, or text that is not UTF-8 (also when the cut splits a character).
Result<std::string, std::string> gunzip_text(const std::string& body) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Err(std::string("gzip: out of memory"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buffer[64 * 1024];
  int rc = Z_OK;
  while (out.size() < kGamedataLimit) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = sizeof buffer - zs.avail_out;
    out.append(buffer, std::min(got, kGamedataLimit - out.size()));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Err(std::string("gzip: unexpected end of the compressed data"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string text = std::string("gzip: ") + (zs.msg ? zs.msg : "damaged data");
      inflateEnd(&zs);
      return Err(std::move(text));
    }
  }
  inflateEnd(&zs);
  if (!is_valid_utf8(out)) return Err(std::string("stream did not contain valid UTF-8"));
  return out;
}

}  // namespace

runtime::Task<Outcome> gamedata_fetch(Call call, const Row&) {
  DL_CO_ARG(url, std::string, call, "url");
  if (!url.starts_with("https://") || !cloud::is_service_url(url)) {
    co_return backend("gamedata_fetch: refused non-dusklanterns URL");
  }
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = std::chrono::seconds(60);
  auto answer = co_await net::HttpClient::shared().send(std::move(request));
  if (!answer) co_return backend(net::describe_error_chain(answer.error()));
  // Whatever the status, the body is the answer.
  std::string body;
  for (;;) {
    auto chunk = co_await answer->next_chunk();
    if (!chunk) co_return backend(net::describe_error_chain(chunk.error()));
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kGamedataLimit) {
      co_return backend("gamedata_fetch: response too large");
    }
    body += **chunk;
  }
  std::string text;
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
      static_cast<unsigned char>(body[1]) == 0x8B) {
    auto unpacked = gunzip_text(body);
    if (!unpacked) co_return backend(std::move(unpacked).error());
    text = std::move(*unpacked);
  } else {
    text = utf8_lossy(body);
  }
  co_return encode(text);
}

runtime::Task<Outcome> open_url(Call call, const Row&) {
  DL_CO_ARG(url, std::string, call, "url");
  // The raw text: no trimming, letter case counts.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    co_return backend("only http(s) URLs allowed");
  }
  // Named first: g++ 12 destroys a lambda written inside co_await twice.
  std::function<Result<void, std::string>()> open = [url] { return cloud::open_in_browser(url); };
  auto opened = co_await open_blocking(std::move(open));
  if (!opened) co_return backend(opened.error());
  co_return encode_null();
}

runtime::Task<Outcome> open_licenses(Call, const Row&) {
  auto dir = resource_dir();
  if (!dir) co_return backend(dir.error());
  const fs::path notice = *dir / "THIRD-PARTY-LICENSES.txt";
  std::error_code ec;
  (void)fs::status(notice, ec);
  if (ec || !fs::exists(notice, ec)) co_return backend("license file missing from installation");
  std::function<Result<void, std::string>()> open = [file = utf8_lossy(notice.string())] {
    return cloud::open_in_browser(file);
  };
  auto opened = co_await open_blocking(std::move(open));
  if (!opened) co_return backend(opened.error());
  co_return encode_null();
}

runtime::Task<Outcome> advanced_logging_state(Call call, const Row&) {
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  std::optional<bool> value;
  if ((*state)->advanced_logging_status) {
    auto guard = (*state)->advanced_logging_status->lock();
    if (guard) value = **guard;  // poisoned: unknown
  }
  if (!value) co_return encode_null();
  co_return std::string(*value ? "true" : "false");
}

runtime::Task<Outcome> open_on_desktop(fs::path target) {
  std::function<Result<void, std::string>()> open = [text = target.string()] {
    return platform::system::open_with_desktop(text);
  };
  auto opened = co_await open_blocking(std::move(open));
  if (!opened) {
    co_return backend("could not open " + utf8_lossy(target.string()) + ": " + opened.error());
  }
  co_return encode_null();
}

}  // namespace dl::commands
