// libcurl's multi interface on an Asio loop of its own. Every curl call happens on
// the loop's thread; tasks hand transfers over by posting, and wait for the head
// and the body pieces on a parker. Socket readiness comes from Asio; because its
// epoll use is edge-triggered, a socket is polled once more before each wait, so
// bytes curl left unread never stall a transfer.
#include "net/http.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "log/panic.hpp"
#include "net/url.hpp"
#include "runtime/parker.hpp"
#include "runtime/thread.hpp"

namespace dl::net {

namespace asio = boost::asio;
using runtime::ParkerPtr;

namespace {

// A transfer holds at most this much unread body before curl is paused.
constexpr std::size_t kHighWater = 1 << 20;
// Body pieces are handed to the reader in batches: it is woken once this much
// is unread, or else once the loop has done what the sockets had for it.
constexpr std::size_t kWakeBytes = 256 << 10;
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kIdleConnectionSecs = 90;
constexpr long kKeepAliveSecs = 60;

struct SettingsCell {
  std::mutex mutex;
  HttpSettings settings;  // guarded by mutex
};

// Function-local, so that it is ready for callers that run before main.
SettingsCell& settings_cell() {
  static SettingsCell* cell = new SettingsCell();
  return *cell;
}

std::string user_agent() {
  return std::string(kProductName) + "/" + std::string(kAppVersion) + " (linux)";
}

// `text` without any copy of the request address or its query.
std::string without_address(std::string text, const std::string& url) {
  // The empty check is needed because find("") matches forever. Each erase shortens the text and
  // the search restarts at the front, so a copy formed by joining the two sides is removed as
  // well.
  auto erase_all = [&text](const std::string& what) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what)) {
      text.erase(at, what.size());
    }
  };
  // The full address goes first: with its query already cut out, the text would no longer match
  // it. For an address ending in ?k=v, the second pass removes any "?k=v" standing alone.
  erase_all(url);
  if (auto query = url.find('?'); query != std::string::npos) erase_all(url.substr(query));
  return text;
}

TransportError local_failure(std::string context, std::string reason) {
  return TransportError{TransportError::Kind::Other, {std::move(context), std::move(reason)}};
}

}  // namespace

// One request, shared by the loop through transfers_ and by the caller through send() and
// HttpAnswer. Curl holds raw pointers into it (errbuf, body, the callback argument), so it must
// stay at one address until finish() has cleaned up the easy handle. The fields after the mutex
// carry results across threads.
struct HttpAnswer::Transfer {
  // Set before the transfer is handed to the loop; afterwards the loop's alone.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::shared_ptr<HttpBodyStream> stream;
  std::string url;
  char errbuf[CURL_ERROR_SIZE] = {};
  runtime::Clock* clock = nullptr;
  std::optional<runtime::TimerId> deadline;
  bool in_multi = false;
  // Head lines are gathered here and in head_headers without the lock, then published together at
  // the blank line, so a reader never sees half a head.
  std::uint16_t head_status = 0;  // of the head being received
  std::vector<std::pair<std::string, std::string>> head_headers;
  bool unannounced = false;  // body appended since the reader was last woken

  std::mutex mutex;
  bool head = false;                                         // guarded by mutex
  std::uint16_t status = 0;                                  // guarded by mutex
  std::vector<std::pair<std::string, std::string>> headers;  // guarded by mutex
  std::string data;                                          // guarded by mutex; unread body
  std::size_t last_taken = 0;  // guarded by mutex; room of the last piece read
  bool finished = false;                                     // guarded by mutex; body complete
  std::optional<TransportError> failure;                     // guarded by mutex
  bool paused = false;                                       // guarded by mutex
  bool closed = false;                                       // guarded by mutex; left the loop
  // A single slot: a second task waiting on the same answer would overwrite the first, which would
  // then not be woken. Use one reader at a time.
  ParkerPtr waiter;                                          // guarded by mutex

  // REQUIRES: mutex held.
  void wake() {
    if (waiter) std::exchange(waiter, nullptr)->wake();
  }
};

// Owns the curl multi handle and the thread that drives it. start(), stop() and resume() may be
// called on any thread because they only post; the private methods run on the loop, directly or as
// callbacks from curl, and use sockets_ and transfers_ without a lock.
class HttpClient::Engine {
 public:
  // work_ keeps io_.run() from returning while no transfer is active. The multi handle is fully
  // set up before the thread starts, as from then on only that thread touches it. The thread is
  // detached and captures this, so the engine must live as long as the process.
  Engine() : work_(asio::make_work_guard(io_)), timer_(io_) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Without a multi handle or its thread nothing could ever be sent.
    if (!multi_) dl::panic("http client: curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    auto thread = runtime::spawn_thread({.name = "dl-http"}, [this] { io_.run(); });
    if (!thread) dl::panic("http client: " + thread.error().message);
    thread->detach();
  }

  void start(std::shared_ptr<HttpAnswer::Transfer> transfer) {
    asio::post(io_, [this, transfer] { add(transfer); });
  }
  // May take effect before add() has run, for example when the deadline passes at once; finish()
  // then closes the transfer and add() skips it.
  void stop(std::shared_ptr<HttpAnswer::Transfer> transfer, std::optional<TransportError> why) {
    asio::post(io_, [this, transfer, why = std::move(why)]() mutable {
      finish(transfer, std::move(why));
    });
  }
  void resume(std::shared_ptr<HttpAnswer::Transfer> transfer) {
    asio::post(io_, [this, transfer] {
      // CURLPAUSE_CONT lifts both directions, so one call serves a drained reader and a refilled
      // upload. Curl may deliver held-back body inside this call, outside drive(), so
      // announce_bodies() has to follow here too.
      if (transfer->in_multi) curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
      announce_bodies();
    });
  }

 private:
  // One socket that curl asked to have watched. reading and writing allow one outstanding wait per
  // direction; closed tells handlers still queued that the descriptor is gone, since its number
  // may already belong to another socket.
  struct Watch {
    Watch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int what = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Engine*>(self)->socket_changed(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Engine*>(self)->timer_changed(timeout_ms);
    return 0;
  }

  void socket_changed(curl_socket_t fd, int what) {
    auto found = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found == sockets_.end()) return;
      std::shared_ptr<Watch> watch = found->second;
      sockets_.erase(found);
      watch->closed = true;
      boost::system::error_code ignored;
      // Waits in progress complete with operation_aborted. Without the release below, the
      // descriptor's destructor would close a socket that curl still owns.
      watch->descriptor.cancel(ignored);
      // curl owns the descriptor and closes it itself.
      (void)watch->descriptor.release();
      return;
    }
    std::shared_ptr<Watch> watch;
    if (found == sockets_.end()) {
      watch = std::make_shared<Watch>(io_, fd);
      sockets_.emplace(fd, watch);
    } else {
      watch = found->second;
    }
    watch->what = what;
    arm(watch);
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->closed) return;
    if ((watch->what & CURL_POLL_IN) && !watch->reading) wait(watch, true);
    if ((watch->what & CURL_POLL_OUT) && !watch->writing) wait(watch, false);
  }

  // Waits once for one direction, then reports to curl and arms again, since async_wait is
  // one-shot. A failed wait is passed on as CURL_CSELECT_ERR, which leaves the decision to curl.
  void wait(const std::shared_ptr<Watch>& watch, bool read) {
    (read ? watch->reading : watch->writing) = true;
    const int select = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    auto ready = [this, watch, read, select](const boost::system::error_code& error) {
      (read ? watch->reading : watch->writing) = false;
      if (watch->closed || error == asio::error::operation_aborted) return;
      drive(watch->fd, error ? CURL_CSELECT_ERR : select);
      arm(watch);
    };
    // Already ready: no new edge would come for it.
    pollfd probe{watch->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&probe, 1, 0) > 0) {
      // Posted, not called: wait() can be reached from curl's own socket callback, and curl must
      // not be entered again from there.
      asio::post(io_, [ready] { ready({}); });
      return;
    }
    watch->descriptor.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        ready);
  }

  void timer_changed(long timeout_ms) {
    timer_.cancel();
    // A negative value means curl wants no timer. Even 0 goes through the timer, because this runs
    // inside a curl callback and must not call drive() directly.
    if (timeout_ms < 0) return;
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) drive(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Lets curl work on one socket, or on its timeouts with CURL_SOCKET_TIMEOUT, which may run
  // on_header, on_body and on_read on this thread. Finished transfers are then collected from the
  // message queue, and readers whose unread body stayed below kWakeBytes are woken last, in one
  // go.
  void drive(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
      auto found = transfers_.find(reinterpret_cast<HttpAnswer::Transfer*>(raw));
      if (found == transfers_.end()) continue;
      // The copy keeps the transfer alive while finish() erases the map entry it came from.
      std::shared_ptr<HttpAnswer::Transfer> transfer = found->second;
      // Read before finish(), which removes the easy handle and so invalidates message.
      const CURLcode result = message->data.result;
      finish(transfer,
             result == CURLE_OK ? std::nullopt : std::optional(curl_failure(*transfer, result)));
    }
    announce_bodies();
  }

  // Wakes the readers of the transfers whose body grew without waking them.
  void announce_bodies() {
    for (const auto& [raw, transfer] : transfers_) {
      if (!std::exchange(transfer->unannounced, false)) continue;
      std::lock_guard lock(transfer->mutex);
      transfer->wake();
    }
  }

  // Builds the chain from general to specific: the phase, curl's text for the code, then the
  // detail from errbuf if it adds something. The phase depends on whether a head was already
  // published. Only errbuf is stripped of the address, since curl's text for a code is fixed.
  static TransportError curl_failure(HttpAnswer::Transfer& transfer, CURLcode code) {
    TransportError error;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      error.kind = TransportError::Kind::Timeout;
    } else if (code == CURLE_BAD_CONTENT_ENCODING) {
      error.kind = TransportError::Kind::Decode;
    }
    bool head = false;
    {
      std::lock_guard lock(transfer.mutex);
      head = transfer.head;
    }
    error.chain.push_back(head ? "error reading a response body" : "error sending request");
    const std::string reason = curl_easy_strerror(code);
    error.chain.push_back(reason);
    std::string detail = without_address(transfer.errbuf, transfer.url);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    if (!detail.empty() && detail != reason) error.chain.push_back(std::move(detail));
    return error;
  }

  void add(const std::shared_ptr<HttpAnswer::Transfer>& transfer) {
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->closed) return;
    }
    // Entered in the map first, so that finish() can undo it if curl refuses the handle. Adding
    // sends nothing by itself; curl asks for a timer, and the first drive() comes from that.
    transfers_.emplace(transfer.get(), transfer);
    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
      finish(transfer, local_failure("error sending request", "the transfer could not start"));
      return;
    }
    transfer->in_multi = true;
  }

  // Ends the transfer (a failure or the end of its body); later calls do nothing.
  void finish(const std::shared_ptr<HttpAnswer::Transfer>& transfer,
              std::optional<TransportError> failure) {
    {
      std::lock_guard lock(transfer->mutex);
      // closed is written only on the loop thread, so this check still holds when the lock is
      // taken again below.
      if (transfer->closed) return;
    }
    // Order matters: the handle leaves the multi before it is cleaned up, and the header list is
    // freed only after the easy handle that refers to it.
    if (transfer->in_multi) curl_multi_remove_handle(multi_, transfer->easy);
    transfer->in_multi = false;
    curl_easy_cleanup(transfer->easy);
    transfer->easy = nullptr;
    curl_slist_free_all(transfer->header_list);
    transfer->header_list = nullptr;
    if (transfer->deadline) transfer->clock->cancel(*transfer->deadline);
    transfers_.erase(transfer.get());
    std::lock_guard lock(transfer->mutex);
    // Unread data stays in place, so a reader still gets the bytes that came before a failure.
    transfer->closed = true;
    if (failure) {
      transfer->failure = std::move(failure);
    } else {
      transfer->finished = true;
    }
    transfer->wake();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
  std::map<HttpAnswer::Transfer*, std::shared_ptr<HttpAnswer::Transfer>> transfers_;
};

namespace {

// Called by curl once per header line. A status line starts a new head and clears what was
// gathered, a blank line publishes it and wakes send(), and other lines add a header with a
// lower-case name, which header() relies on. Lines without a colon are skipped. The full byte
// count must be returned, or curl aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpAnswer::Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  line = trim_ascii_end(line, "\r\n");
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->head_status = 0;
    transfer->head_headers.clear();
    if (auto space = line.find(' '); space != std::string_view::npos) {
      unsigned status = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
        // Keeps the value within 16 bits however many digits arrive: "200" goes 2, 20, 200, while
        // "12345" stops at 1234.
        if (status > 999) break;
      }
      transfer->head_status = static_cast<std::uint16_t>(status);
    }
    return bytes;
  }
  if (line.empty()) {
    // An interim answer (100 Continue) is followed by the real one.
    if (transfer->head_status >= 100 && transfer->head_status < 200) return bytes;
    std::lock_guard lock(transfer->mutex);
    transfer->head = true;
    transfer->status = transfer->head_status;
    transfer->headers = std::move(transfer->head_headers);
    transfer->wake();
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  const std::string_view value = trim_ascii(line.substr(colon + 1), " \t");
  transfer->head_headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
  return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpAnswer::Transfer*>(user);
  const size_t bytes = size * count;
  std::lock_guard lock(transfer->mutex);
  // Checked before the append, so data may pass kHighWater by one piece. When curl is paused this
  // piece is not taken: curl keeps it and delivers it again after resume(). A waiting reader has
  // been woken already, because kHighWater (1 MiB) is above kWakeBytes (256 KiB).
  if (transfer->data.size() >= kHighWater) {
    transfer->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Room for a piece as large as the last one read, taken at once.
  if (transfer->data.capacity() < transfer->data.size() + bytes &&
      transfer->data.capacity() < transfer->last_taken) {
    // ready_chunk() moves the buffer out, so data starts small again. If the last piece had room
    // for 300000 bytes, a first 16384-byte write reserves 300000 at once instead of growing step
    // by step.
    transfer->data.reserve(std::max(transfer->last_taken, transfer->data.size() + bytes));
  }
  transfer->data.append(data, bytes);
  if (transfer->data.size() >= kWakeBytes) {
    transfer->unannounced = false;
    transfer->wake();
  } else {
    transfer->unannounced = true;
  }
  return bytes;
}

size_t on_read(char* dest, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpAnswer::Transfer*>(user);
  const std::size_t got = transfer->stream->read(dest, size * count);
  // Curl stops asking for upload data until the stream's waker posts resume(). As that runs on
  // this same loop, it cannot overtake the pause being returned here.
  if (got == HttpBodyStream::kPause) return CURL_READFUNC_PAUSE;
  return got;
}

bool has_header(const HttpRequest& request, std::string_view name) {
  for (const HttpHeader& header : request.headers) {
    if (ascii_iequals(header.name, name)) return true;
  }
  return false;
}

// Prepares the easy handle of `request`; Err when the request cannot be sent.
Result<std::shared_ptr<HttpAnswer::Transfer>, TransportError> prepare(HttpRequest& request) {
  auto parsed = parse_url(request.url);
  if (!parsed) return Err(local_failure("builder error", "the address is not a valid URL"));
  const HttpSettings settings = http_settings();
  const char* protocols = nullptr;
  if (parsed->scheme == "https") {
    protocols = "https";
  } else if (parsed->scheme == "http" && settings.allow_loopback_http &&
             is_loopback_host(parsed->host)) {
    protocols = "http";
  } else {
    return Err(local_failure("builder error", "URL scheme is not allowed"));
  }
  for (const HttpHeader& header : request.headers) {
    for (unsigned char c : header.name + header.value) {
      // A CR or LF in a header would end its line and start another one in the request, so control
      // characters are refused in names and values; tab is the one exception.
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return Err(local_failure("builder error", "failed to parse header value"));
      }
    }
  }

  auto transfer = std::make_shared<HttpAnswer::Transfer>();
  transfer->easy = curl_easy_init();
  if (!transfer->easy) return Err(local_failure("builder error", "no transfer handle"));
  transfer->url = request.url;
  transfer->body = request.body.value_or("");
  CURL* easy = transfer->easy;
  curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  // Keeps curl from using signals for its timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  // A 3xx answer is returned as it is. The checks above looked at this address only, not at one a
  // redirect would name.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  static const std::string agent = user_agent();
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSecs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  const std::string& method = request.method;
  if (request.stream) {
    transfer->stream = request.stream;
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.stream_length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);
    // CURLOPT_UPLOAD makes the request a PUT, so only other methods need their name set;
    // POSTFIELDS below does the same for POST.
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->body.size()));
    // Curl does not copy these bytes, which is why the body lives in the transfer. The explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const HttpHeader& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
  }
  // curl's own defaults that the request did not ask for.
  transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
  // A name with nothing after the colon removes curl's own header. Otherwise a body set with
  // POSTFIELDS would be sent as application/x-www-form-urlencoded.
  if (!has_header(request, "Content-Type")) {
    transfer->header_list = curl_slist_append(transfer->header_list, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  transfer->clock = request.clock ? request.clock : &runtime::system_clock();
  return transfer;
}

}  // namespace

std::string describe_error_chain(const TransportError& error) {
  std::string text;
  for (const std::string& part : error.chain) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

void set_http_settings(HttpSettings settings) {
  SettingsCell& cell = settings_cell();
  std::lock_guard lock(cell.mutex);
  cell.settings = std::move(settings);
}

HttpSettings http_settings() {
  SettingsCell& cell = settings_cell();
  std::lock_guard lock(cell.mutex);
  return cell.settings;
}

namespace {

// Never destroyed: transfers may still be ending while the process exits.
HttpClient::Engine* shared_engine() {
  static HttpClient::Engine* engine = new HttpClient::Engine();
  return engine;
}

}  // namespace

HttpClient::HttpClient() : engine_(shared_engine()) {}

HttpClient& HttpClient::shared() {
  static HttpClient* client = new HttpClient();
  return *client;
}

namespace {

// Stops the transfer when the awaiting task goes away before handing it on.
struct TransferGuard {
  HttpClient::Engine* engine;
  std::shared_ptr<HttpAnswer::Transfer> transfer;
  ~TransferGuard();
};

}  // namespace

// Prepares the transfer, hands it to the loop and parks until a head is published or the transfer
// closes. An HTTP error status still counts as success here, and failures after the head come out
// of next_chunk(). Deadline and waker are set before start(), since the transfer belongs to the
// loop from then on.
runtime::Task<Result<HttpAnswer, TransportError>> HttpClient::send(HttpRequest request) {
  auto prepared = prepare(request);
  if (!prepared) co_return Err(std::move(prepared).error());
  std::shared_ptr<HttpAnswer::Transfer> transfer = std::move(*prepared);
  TransferGuard guard{engine_, transfer};
  if (request.timeout) {
    Engine* engine = engine_;
    // Weak, so a pending deadline does not keep a transfer alive. Only finish() cancels it, so the
    // limit also covers reading the body.
    std::weak_ptr<HttpAnswer::Transfer> weak = transfer;
    auto expire = [engine, weak] {
      if (auto alive = weak.lock()) {
        engine->stop(alive, TransportError{TransportError::Kind::Timeout,
                                           {"error sending request", "operation timed out"}});
      }
    };
    transfer->deadline =
        transfer->clock->schedule(transfer->clock->now() + *request.timeout, std::move(expire));
  }
  if (transfer->stream) {
    Engine* engine = engine_;
    // The transfer owns the stream, so a strong pointer in the stream's waker would form a cycle
    // and neither would be freed.
    std::weak_ptr<HttpAnswer::Transfer> weak = transfer;
    transfer->stream->set_waker([engine, weak] {
      if (auto alive = weak.lock()) engine->resume(alive);
    });
  }
  engine_->start(transfer);
  auto enqueue = [transfer](const ParkerPtr& parker) {
    std::lock_guard lock(transfer->mutex);
    // Checked under the lock that also guards the publishing of the head: one that arrived between
    // start() and this point wakes the parker at once instead of being missed.
    if (transfer->head || transfer->closed) {
      parker->wake();
    } else {
      transfer->waiter = parker;
    }
  };
  co_await runtime::park(enqueue);
  {
    std::lock_guard lock(transfer->mutex);
    if (!transfer->head) {
      guard.transfer = nullptr;
      co_return Err(transfer->failure.value_or(
          local_failure("error sending request", "the transfer ended without an answer")));
    }
  }
  // From here the destructor of HttpAnswer stops the transfer if the answer is dropped early.
  guard.transfer = nullptr;
  co_return HttpAnswer(std::move(transfer));
}

HttpAnswer::HttpAnswer(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpAnswer::HttpAnswer(HttpAnswer&&) noexcept = default;
HttpAnswer& HttpAnswer::operator=(HttpAnswer&& other) noexcept {
  if (this != &other) {
    HttpAnswer dropped(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpAnswer::~HttpAnswer() {
  if (!transfer_) return;
  {
    std::lock_guard lock(transfer_->mutex);
    if (transfer_->closed) return;
  }
  shared_engine()->stop(transfer_, local_failure("error reading a response body", "dropped"));
}

std::uint16_t HttpAnswer::status() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->status;
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  std::lock_guard lock(transfer_->mutex);
  // With repeated headers the first one wins; headers() returns them all.
  for (const auto& [key, value] : transfer_->headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> HttpAnswer::headers() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->headers;
}

// Does not wait. An empty outer optional means nothing is there yet, an empty inner one means the
// body is complete. Data is checked first, so bytes received before a failure are handed out
// before the error; the error or the end is then repeated on each call.
std::optional<Result<std::optional<std::string>, TransportError>> HttpAnswer::ready_chunk() {
  Transfer& transfer = *transfer_;
  std::lock_guard lock(transfer.mutex);
  if (!transfer.data.empty()) {
    std::string chunk = std::move(transfer.data);
    transfer.data.clear();
    transfer.last_taken =
        std::min(std::max(chunk.size(), chunk.capacity()), kHighWater + (64 << 10));
    if (std::exchange(transfer.paused, false)) shared_engine()->resume(transfer_);
    return Result<std::optional<std::string>, TransportError>(std::move(chunk));
  }
  using Piece = Result<std::optional<std::string>, TransportError>;
  if (transfer.failure) return Piece(Err(*transfer.failure));
  if (transfer.finished) return Piece(std::nullopt);
  return std::nullopt;
}

// Loops because a wake only says that something changed. The task uses this answer throughout, so
// the answer must neither move nor be destroyed before it ends.
runtime::Task<Result<std::optional<std::string>, TransportError>> HttpAnswer::next_chunk() {
  std::shared_ptr<Transfer> transfer = transfer_;
  for (;;) {
    if (auto ready = ready_chunk()) co_return std::move(*ready);
    auto enqueue = [transfer](const ParkerPtr& parker) {
      std::lock_guard lock(transfer->mutex);
      if (!transfer->data.empty() || transfer->closed) {
        parker->wake();
      } else {
        transfer->waiter = parker;
      }
    };
    co_await runtime::park(enqueue);
  }
}

// Keeps the whole body in memory without a size limit. A failure part way discards what was
// collected.
runtime::Task<Result<std::string, TransportError>> HttpAnswer::read_all() {
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return Err(std::move(chunk).error());
    if (!*chunk) co_return body;
    body += **chunk;
  }
}

void HttpBodyStream::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void HttpBodyStream::wake() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    waker = waker_;
  }
  // Called without the lock, so the waker may itself call set_waker() without a deadlock.
  if (waker) waker();
}

namespace {

TransferGuard::~TransferGuard() {
  // Reached with a transfer still set only when send() is destroyed or left early. If the transfer
  // has closed by then, finish() does nothing.
  if (transfer) engine->stop(transfer, local_failure("error sending request", "cancelled"));
}

}  // namespace

}  // namespace dl::net
