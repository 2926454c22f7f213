// The WebSocket channel of a window: its write queue, the page's messages
// (invokes, the shell's own plugin operations, window events) and the events.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/app_info.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "platform/shell/detail/loopback_impl.hpp"

namespace dl::platform {
namespace {

using detail::kTarget;
using detail::TextFrame;
using detail::use_tuple;

// A window's read loop waits while its unanswered invokes and its queued
// frames hold this much; a frame that would raise its queue past the second
// limit closes the channel.
constexpr std::size_t kMaxHeldBytes = 64u << 20;
constexpr std::size_t kMaxQueuedBytes = 1u << 30;
// Answers from kParkedAnswerBytes on go through the answer route: a socket
// delivers them far slower than a plain HTTP response. Unfetched answers
// wait this long (and hold at most LoopbackOptions::max_parked_bytes all
// together with those being sent; the oldest unfetched leave first).
constexpr auto kParkedAnswerTime = std::chrono::minutes(2);

// The error answer of a result that finds no room among the parked answers.
std::string no_room_text(std::size_t bytes, std::size_t sending) {
  return "the answer of " + std::to_string(bytes) +
         " bytes cannot be held now: the window is still reading earlier answers of " +
         std::to_string(sending) + " bytes";
}

std::string json_string(std::string_view text) {
  json::Writer writer;
  writer.string(text);
  auto out = std::move(writer).finish();
  return out ? std::move(*out) : std::string("\"\"");
}

// {"kind":"answer","id":…,"ok":…,"value"|"error":<json_text>} around the text as it is.
TextFrame answer_frame(const json::Value& id, bool ok, std::string json_text) {
  std::string head = R"({"kind":"answer","id":)";
  head += json::to_text(id);
  head += ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)";
  return TextFrame{std::move(head), std::move(json_text), "}"};
}

// {"kind":"answer","id":…,"ok":true,"fetch":"/answer/KEY","bytes":N}: the
// value waits at that address; with a form, ,"form":FORM before the "}" (the
// value's body in that form instead of its JSON text).
std::string fetch_message(const json::Value& id, std::string_view key, std::size_t bytes,
                          std::string_view form = {}) {
  std::string text = R"({"kind":"answer","id":)";
  text += json::to_text(id);
  text += R"(,"ok":true,"fetch":"/answer/)";
  text += key;
  text += R"(","bytes":)";
  text += std::to_string(bytes);
  if (!form.empty()) {
    text += R"(,"form":)";
    text += json_string(form);
  }
  text += '}';
  return text;
}

// The forms a request names ("forms": a list of texts); others are ignored.
std::vector<std::string> request_forms(const json::Value& message) {
  std::vector<std::string> forms;
  const json::Value* list = message.find("forms");
  if (!list || !list->is_array()) return forms;
  for (const json::Value& f : list->as_array()) {
    if (f.is_string() && forms.size() < 8) forms.push_back(f.as_string());
  }
  return forms;
}

std::string answer_message(const json::Value& id, bool ok, std::string_view json_text) {
  std::string text = R"({"kind":"answer","id":)";
  text += json::to_text(id);
  text += ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)";
  text += json_text;
  text += '}';
  return text;
}

// The operations each window may call, by plugin; both windows get the same.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& granted_operations() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kGrants{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "theme",
        "title",
        "unminimize"}},
  };
  return kGrants;
}

bool plugin_allowed(std::string_view label, std::string_view key) {
  if (label != "main" && label != "replay") return false;
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const auto& grants = granted_operations();
  auto plugin = grants.find(key.substr(0, bar));
  return plugin != grants.end() && plugin->second.count(key.substr(bar + 1)) > 0;
}

std::size_t frame_size(const TextFrame& frame) {
  return frame.head.size() + frame.body.size() + frame.tail.size();
}

}  // namespace

void LoopbackShell::Impl::Session::send(TextFrame frame) {
  asio::post(ws.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
    if (!self->outbox.empty() && self->queued_bytes + frame_size(frame) > kMaxQueuedBytes) {
      // The page has stopped reading: its channel ends rather than grow.
      DL_WARN(kTarget, "loopback shell: window {} reads nothing; its channel is closed",
              self->label);
      self->outbox.resize(1);  // the frame being written
      self->queued_bytes = frame_size(self->outbox.front());
      beast::get_lowest_layer(self->ws).close();
      return;
    }
    self->queued_bytes += frame_size(frame);
    self->outbox.push_back(std::move(frame));
    if (!self->writing) self->write_next();
  });
}

void LoopbackShell::Impl::Session::release(std::size_t bytes) {
  asio::post(ws.get_executor(), [self = shared_from_this(), bytes] {
    self->held_bytes -= bytes;
    self->wake.cancel();
  });
}

void LoopbackShell::Impl::Session::write_next() {
  writing = true;
  const TextFrame& frame = outbox.front();
  const std::array<asio::const_buffer, 3> parts{asio::buffer(frame.head), asio::buffer(frame.body),
                                                asio::buffer(frame.tail)};
  ws.async_write(parts, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->queued_bytes -= frame_size(self->outbox.front());
    self->outbox.pop_front();
    self->wake.cancel();
    if (ec) {
      self->outbox.clear();
      self->queued_bytes = 0;
      self->writing = false;
      beast::get_lowest_layer(self->ws).close();
      return;
    }
    if (self->outbox.empty()) {
      self->writing = false;
    } else {
      self->write_next();
    }
  });
}

std::optional<std::string> LoopbackShell::Impl::park_answer(std::uint64_t session,
                                                           std::string credential,
                                                           std::string text,
                                                           std::string content_type) {
  std::string key = detail::random_token();
  const auto now = std::chrono::steady_clock::now();
  const std::size_t limit = options.max_parked_bytes;
  std::lock_guard lock(parked_mutex);
  for (auto it = parked.begin(); it != parked.end();) {
    if (it->second.until <= now) {
      parked_bytes -= it->second.text.size();
      it = parked.erase(it);
    } else {
      ++it;
    }
  }
  // Answers being written still hold their bytes; only unfetched ones can
  // make room. One answer alone is always held, however large.
  while (!parked.empty() && parked_bytes + sending_bytes + text.size() > limit) {
    auto oldest = std::min_element(parked.begin(), parked.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    });
    parked_bytes -= oldest->second.text.size();
    parked.erase(oldest);
  }
  if (sending_bytes > 0 && sending_bytes + text.size() > limit) return std::nullopt;
  parked_bytes += text.size();
  parked.emplace(key, ParkedAnswer{std::move(text), std::move(content_type), session,
                                   std::move(credential), now + kParkedAnswerTime});
  return key;
}

std::optional<LoopbackShell::Impl::ParkedAnswer> LoopbackShell::Impl::take_answer(
    std::string_view key, std::string_view credential, bool& refused) {
  refused = false;
  std::lock_guard lock(parked_mutex);
  // Every key is compared whole, so that the time taken tells nothing of it.
  auto found = parked.end();
  for (auto it = parked.begin(); it != parked.end(); ++it) {
    if (detail::equal_constant_time(it->first, key)) found = it;
  }
  if (found == parked.end()) return std::nullopt;
  if (found->second.credential.empty() ||
      !detail::equal_constant_time(found->second.credential, credential)) {
    refused = true;
    return std::nullopt;
  }
  const std::size_t bytes = found->second.text.size();
  parked_bytes -= bytes;
  std::optional<ParkedAnswer> answer;
  if (found->second.until > std::chrono::steady_clock::now()) {
    answer = std::move(found->second);
    // Counted until the write of its last byte ends (or fails).
    sending_bytes += bytes;
    answer->sending = std::shared_ptr<void>(nullptr, [weak = weak_from_this(), bytes](void*) {
      if (auto self = weak.lock()) {
        std::lock_guard released(self->parked_mutex);
        self->sending_bytes -= bytes;
      }
    });
  }
  parked.erase(found);
  return answer;
}

std::size_t LoopbackShell::Impl::bytes_sending() {
  std::lock_guard lock(parked_mutex);
  return sending_bytes;
}

void LoopbackShell::Impl::drop_answers(std::uint64_t session) {
  std::lock_guard lock(parked_mutex);
  for (auto it = parked.begin(); it != parked.end();) {
    if (it->second.session == session) {
      parked_bytes -= it->second.text.size();
      it = parked.erase(it);
    } else {
      ++it;
    }
  }
}

Result<void, std::string> LoopbackShell::Impl::Handle::emit(std::string_view event,
                                                            std::string payload_json) {
  auto impl = impl_.lock();
  if (!impl) return Err(std::string("the shell has ended"));
  if (!json::parse(payload_json)) return Err(std::string("the payload is no JSON text"));
  impl->broadcast(event_message(event, payload_json));
  return Ok{};
}

std::string LoopbackShell::Impl::event_message(std::string_view event,
                                               std::string_view payload_json) {
  std::string text = R"({"kind":"event","event":)";
  text += json_string(event);
  text += R"(,"payload":)";
  text += payload_json;
  text += '}';
  return text;
}

void LoopbackShell::Impl::broadcast(const std::string& text,
                                    std::optional<std::string_view> label) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto session = it->second.lock();
      if (!session) {
        it = sessions.erase(it);
        continue;
      }
      if (!label || session->label == *label) targets.push_back(std::move(session));
      ++it;
    }
  }
  for (auto& session : targets) session->send(text);
}

asio::awaitable<void> LoopbackShell::Impl::ws_session(std::shared_ptr<Session> session) {
  beast::flat_buffer buffer;
  for (;;) {
    // The page's next message waits while its unanswered invokes and the
    // frames queued for it hold too much.
    while (session->held_bytes + session->queued_bytes >= kMaxHeldBytes) {
      session->wake.expires_at(asio::steady_timer::time_point::max());
      co_await session->wake.async_wait(use_tuple);
      if (!beast::get_lowest_layer(session->ws).socket().is_open()) co_return;
    }
    auto [ec, bytes] = co_await session->ws.async_read(buffer, use_tuple);
    if (ec) break;
    const bool binary = !session->ws.got_text();
    std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(bytes);
    on_message(session, binary, std::move(data));
  }
}

void LoopbackShell::Impl::on_message(const std::shared_ptr<Session>& session, bool binary,
                                     std::string data) {
  std::optional<BytesPayload> bytes;
  std::string_view envelope = data;
  if (binary) {
    if (data.size() < 4) return;
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(data[0])) << 24) |
        (static_cast<std::size_t>(static_cast<unsigned char>(data[1])) << 16) |
        (static_cast<std::size_t>(static_cast<unsigned char>(data[2])) << 8) |
        static_cast<std::size_t>(static_cast<unsigned char>(data[3]));
    if (length > data.size() - 4) return;
    envelope = std::string_view(data).substr(4, length);
    bytes = BytesPayload{data.substr(4 + length)};
  }
  auto parsed = json::parse(envelope);
  if (!parsed) {
    // A page's string with a lone surrogate (JSON.stringify writes it as an
    // escape no text can hold): the invoke it was part of is answered with
    // the reason, so that the page does not wait for an answer forever.
    auto lenient = json::parse_replacing_lone_surrogates(envelope);
    const json::Value* kind = lenient && lenient->is_object() ? lenient->find("kind") : nullptr;
    const json::Value* id = lenient && lenient->is_object() ? lenient->find("id") : nullptr;
    if (kind && kind->is_string() && kind->as_string() == "invoke" && id &&
        (id->is_number() || id->is_string())) {
      session->send(answer_message(
          *id, false,
          json_string("unreadable invoke: a string holds a lone surrogate, which no text can "
                      "carry (" +
                      parsed.error().text() + ")")));
      return;
    }
  }
  if (!parsed || !parsed->is_object()) {
    DL_WARN(kTarget, "loopback shell: unreadable message from window {}", session->label);
    return;
  }
  const json::Value& message = *parsed;
  const json::Value* kind = message.find("kind");
  if (!kind || !kind->is_string()) return;
  if (kind->as_string() == "window") {
    on_window(session, message);
    return;
  }
  if (kind->as_string() != "invoke") return;
  const json::Value* id = message.find("id");
  const json::Value* cmd = message.find("cmd");
  if (!id || !(id->is_number() || id->is_string())) return;
  if (!cmd || !cmd->is_string()) {
    session->send(answer_message(*id, false, json_string("invoke without a command name")));
    return;
  }
  if (cmd->as_string().starts_with("plugin:")) {
    const json::Value* args = message.find("args");
    on_plugin(session, *id, cmd->as_string(), args ? *args : json::Value::object());
    return;
  }
  const std::size_t message_bytes = data.size();
  // A window that opened its channel without a credential cannot fetch an
  // answer: it gets every one on the channel, as JSON text.
  const json::Value* fetch = message.find("fetch");
  const bool can_fetch = !session->credential.empty();
  const bool by_fetch = can_fetch && fetch && fetch->is_bool() && fetch->as_bool();
  std::variant<json::Value, BytesPayload> payload = json::Value::object();
  if (bytes) {
    payload = std::move(*bytes);
  } else if (const json::Value* args = message.find("args")) {
    payload = *args;
  }
  on_invoke(session, *id, cmd->as_string(), std::move(payload), message_bytes, by_fetch,
            can_fetch ? request_forms(message) : std::vector<std::string>{});
}

void LoopbackShell::Impl::on_invoke(const std::shared_ptr<Session>& session, json::Value id,
                                    std::string cmd,
                                    std::variant<json::Value, BytesPayload> payload,
                                    std::size_t message_bytes, bool fetch,
                                    std::vector<std::string> forms) {
  InvokeRequest request;
  request.command = std::move(cmd);
  request.payload = std::move(payload);
  request.window_label = session->label;
  request.app = handle;
  request.forms = std::move(forms);
  // The request's bytes are held until its answer is queued.
  struct Held {
    std::weak_ptr<Session> session;
    std::size_t bytes = 0;
    ~Held() {
      if (auto s = session.lock()) s->release(bytes);
    }
  };
  auto hold = std::make_shared<Held>();
  hold->session = session;
  hold->bytes = message_bytes;
  session->held_bytes += message_bytes;
  // A result in another form than JSON text is always fetched; the page
  // named the form, so it fetches large answers too.
  auto in_form = [weak = std::weak_ptr<Session>(session), id, hold,
                  impl = weak_from_this()](std::string form, std::string body) {
    auto s = weak.lock();
    auto shell = impl.lock();
    if (!s || !shell) return;
    const std::size_t bytes = body.size();
    std::string type = "application/vnd.dusklanterns." + form;
    auto key = shell->park_answer(s->id, s->credential, std::move(body), std::move(type));
    if (!key) {
      s->send(answer_message(id, false, json_string(no_room_text(bytes, shell->bytes_sending()))));
      return;
    }
    s->send(fetch_message(id, *key, bytes, form));
  };
  request.responder = Responder(
      [weak = std::weak_ptr<Session>(session), id = std::move(id), hold = std::move(hold),
       impl = weak_from_this(), fetch](bool ok, std::string json_text) {
        auto s = weak.lock();
        if (!s) return;
        auto shell = impl.lock();
        if (fetch && ok && shell && json_text.size() >= kParkedAnswerBytes) {
          const std::size_t bytes = json_text.size();
          auto key = shell->park_answer(s->id, s->credential, std::move(json_text));
          if (!key) {
            s->send(answer_message(id, false,
                                   json_string(no_room_text(bytes, shell->bytes_sending()))));
            return;
          }
          s->send(fetch_message(id, *key, bytes));
          return;
        }
        s->send(answer_frame(id, ok, std::move(json_text)));
      },
      std::move(in_form));
  asio::post(main_ctx, [self = shared_from_this(), request = std::move(request)]() mutable {
    const bool taken = self->app.invoke && self->app.invoke(request);
    if (!taken) {
      request.responder.answer(false, json_string("Command " + request.command + " not found"));
    }
  });
}

void LoopbackShell::Impl::on_plugin(const std::shared_ptr<Session>& session, const json::Value& id,
                                    const std::string& cmd, const json::Value& args) {
  const std::string_view key = std::string_view(cmd).substr(7);
  if (!plugin_allowed(session->label, key)) {
    session->send(answer_message(id, false, json_string("Command " + cmd + " not allowed by ACL")));
    return;
  }
  auto text_arg = [&args](std::string_view name) -> std::optional<std::string> {
    const json::Value* v = args.find(name);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
  };
  auto payload_text = [&args] {
    const json::Value* v = args.find("payload");
    return v ? json::to_text(*v) : std::string("null");
  };
  if (key == "event|emit" || key == "event|emit_to") {
    auto event = text_arg("event");
    if (!event) {
      session->send(answer_message(id, false, json_string("missing event name")));
      return;
    }
    std::optional<std::string> target;
    if (key == "event|emit_to") {
      const json::Value* t = args.find("target");
      if (t && t->is_string()) target = t->as_string();
      if (t && t->is_object()) {
        const json::Value* label = t->find("label");
        if (label && label->is_string()) target = label->as_string();
      }
    }
    broadcast(event_message(*event, payload_text()), target);
    session->send(answer_message(id, true, "null"));
  } else if (key == "event|listen") {
    session->send(answer_message(id, true, std::to_string(next_listener++)));
  } else if (key == "event|unlisten") {
    session->send(answer_message(id, true, "null"));
  } else if (key == "app|name") {
    session->send(answer_message(id, true, json_string(kProductName)));
  } else if (key == "app|version") {
    session->send(answer_message(id, true, json_string(kAppVersion)));
  } else if (key == "app|identifier") {
    session->send(answer_message(id, true, json_string(kAppIdentifier)));
  } else if (key == "window|get_all_windows") {
    std::set<std::string> labels;
    {
      std::lock_guard lock(mutex);
      for (const auto& [session_id, weak] : sessions) {
        auto open = weak.lock();
        if (open && live(*open)) labels.insert(open->label);
      }
    }
    json::Value list = json::Value::array();
    for (const std::string& label : labels) list.push_back(label);
    session->send(answer_message(id, true, json::to_text(list)));
  } else if (key == "window|is_minimized") {
    // The window named by "label", else the caller's; false when none is open.
    const std::string label = text_arg("label").value_or(session->label);
    bool minimized = false;
    {
      std::lock_guard lock(mutex);
      for (const auto& [session_id, weak] : sessions) {
        auto open = weak.lock();
        if (open && open->label == label && live(*open)) {
          minimized = minimized || open->minimized.load();
        }
      }
    }
    session->send(answer_message(id, true, minimized ? "true" : "false"));
  } else if (key == "window|set_focus" || key == "window|unminimize") {
    // The window named by "label", else the caller's.
    raise(text_arg("label").value_or(session->label));
    session->send(answer_message(id, true, "null"));
  } else {
    session->send(answer_message(id, false, json_string("plugin operation not available: " + cmd)));
  }
}

void LoopbackShell::Impl::on_window(const std::shared_ptr<Session>& session,
                                    const json::Value& message) {
  const json::Value* event = message.find("event");
  if (!event || !event->is_string()) return;
  WindowEvent::Kind kind;
  if (event->as_string() == "resized") {
    kind = WindowEvent::Kind::Resized;
    const json::Value* minimized = message.find("minimized");
    if (minimized && minimized->is_bool() &&
        session->minimized.exchange(minimized->as_bool()) != minimized->as_bool()) {
      DL_INFO(kTarget, "loopback shell: window {} {}", session->label,
              minimized->as_bool() ? "hidden" : "shown");
    }
  } else if (event->as_string() == "close-requested") {
    kind = WindowEvent::Kind::CloseRequested;
  } else {
    return;
  }
  asio::post(main_ctx, [self = shared_from_this(), session, kind] {
    SessionWindow window(session);
    WindowEvent window_event{kind, &window, false};
    if (self->app.window_event) self->app.window_event(window_event);
    if (kind == WindowEvent::Kind::CloseRequested && !window_event.close_prevented) {
      session->send(R"({"kind":"window","op":"close"})");
    }
  });
}

}  // namespace dl::platform
