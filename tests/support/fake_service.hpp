// A stand-in for the maker's service: HTTPS (Beast over asio::ssl) on
// 127.0.0.1 at a port the system picks, with a certificate of a TestCa. It
// answers from routes ("METHOD /path", query ignored) with scripted replies and
// faults, and records every request it got.
//
//   TestCa ca;
//   FakeService service(ca);
//   service.route("GET", "/api/v1/me", [](const FakeRequest&) {
//     return FakeReply::json(R"({"data":{...}})");
//   });
//   service.push("GET", "/api/v1/time", FakeReply::error(503, "unavailable", "down"));
//
// A request without a route gets 404 with {"error":"not_found",...}. Adding an
// endpoint for a later feature is one route() call.
//
// The realtime channel speaks the Pusher channels protocol (version 7) over a
// WebSocket at "/app/<application key>": it greets with
// "pusher:connection_established", answers "pusher:ping" with "pusher:pong",
// confirms subscriptions (a "private-" channel only with a non-empty "auth"),
// relays "client-" events (whispers) to the channel's other subscribers, and
// sends what realtime_push() is given to every subscriber of the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace dl::testing {

struct FakeRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::string path;                                          // without the query
  std::string query;                                         // without "?"; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;

  // The first header of that name (lower-case), if any.
  std::optional<std::string> header(const std::string& name) const;
  // The value of query key `key` as sent (not decoded), if any.
  std::optional<std::string> query_value(const std::string& key) const;
};

struct FakeReply {
  enum class Fault {
    None,
    Cut,      // the connection is closed before any answer
    CutBody,  // the head and half the body are sent, then the connection closes
    Stall,    // no answer at all until the client gives up or the service stops
  };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type added when missing
  std::string body;
  Fault fault = Fault::None;
  // Real time waited before answering.
  std::chrono::milliseconds delay{0};
  // A streamed body in place of `body`: `stream_length` bytes, each piece
  // filled by `stream(offset, out)`; the connection closes after `cut_after`
  // body bytes when set (a transfer cut in the middle).
  std::function<void(std::uint64_t offset, char* out, std::size_t size)> stream;
  std::uint64_t stream_length = 0;
  std::optional<std::uint64_t> cut_after;

  // A JSON answer.
  static FakeReply json(std::string body, unsigned status = 200);
  // {"data": data}.
  static FakeReply data(const std::string& data_json, unsigned status = 200);
  // The service's error body {"error": code, "message": message}.
  static FakeReply error(unsigned status, const std::string& code, const std::string& message);
  static FakeReply with_fault(Fault fault);
  FakeReply& header(std::string name, std::string value);
  FakeReply& after(std::chrono::milliseconds wait);
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeService {
 public:
  // Serves with `ca`'s server certificate. Starts at once; origin() is empty
  // when the server could not start.
  explicit FakeService(const TestCa& ca);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://127.0.0.1:PORT".
  const std::string& origin() const;
  std::uint16_t port() const;

  // The standing answer of a route; a later call for the same route replaces it.
  void route(const std::string& method, const std::string& path, FakeHandler handler);
  // One-shot replies, used in order before the route's standing answer.
  void push(const std::string& method, const std::string& path, FakeReply reply);

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(const std::string& method, const std::string& path) const;
  // Waits (real time, up to `limit`) until `count` requests to the route came.
  bool wait_for_requests(const std::string& method, const std::string& path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Sends `event` with `data_json` (the payload object) on `channel`.
  void realtime_push(const std::string& channel, const std::string& event,
                     const std::string& data_json);
  // The channels subscribed to now, one entry per subscribing connection.
  std::vector<std::string> realtime_subscriptions() const;
  // Waits (real time) until some connection has subscribed to `channel`.
  bool wait_for_subscription(const std::string& channel,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Every message the realtime connections sent, as JSON text, in order.
  std::vector<std::string> realtime_received() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dl::testing
