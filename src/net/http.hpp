// The process's one HTTP client: every exchange of the program with the network
// (service calls, storage transfers, downloads, probes) goes through it.
//
// Built on libcurl's multi interface, driven by an Asio event loop on a thread
// of its own ("dl-http"); connections are pooled and reused across requests
// (kept 90 s idle, TCP keep-alive 60 s, 10 s to connect). TLS certificates are
// always verified; only https is spoken, plain http only to a loopback host and
// only when the settings allow it (tests). Redirects are not followed.
//
// Nothing here logs. Failure texts never hold the request address, and header
// values are never part of any text.
//
//   HttpRequest request{.method = "GET", .url = "https://host/x", .timeout = 15s};
//   auto answer = co_await HttpClient::shared().send(std::move(request));
//   if (!answer) ...;                          // TransportError
//   if (answer->status() == 200) auto body = co_await answer->read_all();
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace dl::net {

struct HttpHeader {
  std::string name;
  std::string value;
  // Kept out of every text the client produces (the bearer token).
  bool sensitive = false;
};

// A request body handed to the client piece by piece, on the client's loop
// thread, so that the sender decides when each piece goes (pacing, counting).
class HttpBodyStream {
 public:
  static constexpr std::size_t kPause = static_cast<std::size_t>(-1);
  virtual ~HttpBodyStream() = default;
  // Copies up to `size` bytes into `dest` and gives their count; 0 at the
  // end; kPause when nothing is ready now (then wake() asks for a new read).
  virtual std::size_t read(char* dest, std::size_t size) = 0;
  // Set by the client before the first read. Any thread.
  void set_waker(std::function<void()> waker);
  // Asks the client to read again after kPause. Any thread.
  void wake();

 private:
  std::mutex mutex_;
  std::function<void()> waker_;  // guarded by mutex_
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE
  std::string url;
  std::vector<HttpHeader> headers;  // in sending order
  std::optional<std::string> body;
  // Instead of `body`: a streamed body of `stream_length` bytes (sent with
  // that Content-Length).
  std::shared_ptr<HttpBodyStream> stream;
  std::uint64_t stream_length = 0;
  // From the start of the exchange until the whole body has been read; none:
  // no limit beyond the connect time-out.
  std::optional<runtime::Duration> timeout;
  // The clock of the time-out; null: the system clock. Must outlive the
  // exchange.
  runtime::Clock* clock = nullptr;
};

// A failed exchange: the failure's own text, then its causes, nearest first.
struct TransportError {
  enum class Kind {
    Timeout,  // the request's time-out or the connect time-out ran out
    Decode,   // the body could not be decoded (content encoding)
    Other,    // anything else: the address, connecting, TLS, sending, receiving
  };
  Kind kind = Kind::Other;
  std::vector<std::string> chain;
};

// The failure's text followed by ": " and each cause; empty for an empty chain.
std::string describe_error_chain(const TransportError& error);

// An answer whose head has arrived; its body is read on demand. Dropping it
// before the body's end aborts the exchange. Move-only; one task reads it.
class HttpAnswer {
 public:
  struct Transfer;  // shared with the client's loop
  explicit HttpAnswer(std::shared_ptr<Transfer> transfer);
  HttpAnswer(HttpAnswer&&) noexcept;
  HttpAnswer& operator=(HttpAnswer&&) noexcept;
  HttpAnswer(const HttpAnswer&) = delete;
  HttpAnswer& operator=(const HttpAnswer&) = delete;
  ~HttpAnswer();

  std::uint16_t status() const;
  // The first header named `name` (ASCII case ignored), value as sent.
  std::optional<std::string> header(std::string_view name) const;
  // Every header in arrival order, names lower-cased.
  std::vector<std::pair<std::string, std::string>> headers() const;

  // The next piece of the body, none at its end; Err when the exchange failed
  // (also by its time-out) while the body was read.
  runtime::Task<Result<std::optional<std::string>, TransportError>> next_chunk();
  // What next_chunk would give at once, without waiting; none when it would
  // have to wait for more of the body.
  std::optional<Result<std::optional<std::string>, TransportError>> ready_chunk();
  // The rest of the body.
  runtime::Task<Result<std::string, TransportError>> read_all();

 private:
  std::shared_ptr<Transfer> transfer_;
};

struct HttpSettings {
  // The trust store for server certificates; none: the system's.
  std::optional<std::filesystem::path> ca_file;
  // Lets plain http reach 127.0.0.1, ::1 and localhost (tests only).
  bool allow_loopback_http = false;
};

// Applies to exchanges started afterwards. Any thread.
void set_http_settings(HttpSettings settings);
HttpSettings http_settings();

class HttpClient {
 public:
  // The process's client, built on first use and kept until exit.
  static HttpClient& shared();

  // Starts the exchange and completes once the answer's head (any status) has
  // arrived, or with the failure. Any task on any executor may call it.
  runtime::Task<Result<HttpAnswer, TransportError>> send(HttpRequest request);

  class Engine;

 private:
  HttpClient();
  Engine* engine_;  // lives until exit
};

}  // namespace dl::net
