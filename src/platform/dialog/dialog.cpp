#include "platform/dialog/dialog.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "log/log.hpp"
#include "log/panic.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread.hpp"

extern char** environ;

namespace dl::platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::dialog";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::optional<fs::path> on_path(const char* name) {
  const std::string path = env_text("PATH");
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct Ran {
  bool started = false;
  int status = 0;
  std::string out;
};

// Runs `args` with standard output into a pipe and waits for it to end.
Ran run_reading(std::vector<std::string> args) {
  Ran ran;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return ran;
  }
  ran.started = true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  while (::waitpid(pid, &ran.status, 0) < 0 && errno == EINTR) {
  }
  return ran;
}

// The first line of a chooser's output as the chosen path; `cancel_codes`
// are the exit codes that mean the user closed it without a choice.
DialogAnswer read_chooser(const Ran& ran, const char* program, std::vector<int> cancel_codes) {
  if (!ran.started) return DialogAnswer::not_shown(std::string(program) + " could not start");
  if (!WIFEXITED(ran.status)) return DialogAnswer::not_shown(std::string(program) + " failed");
  const int code = WEXITSTATUS(ran.status);
  if (code != 0) {
    for (int cancel : cancel_codes) {
      if (code == cancel) return std::nullopt;
    }
    return DialogAnswer::not_shown(std::string(program) + " failed");
  }
  std::string out = ran.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return fs::path(out);
}

class ZenityDialogs final : public Dialogs {
 public:
  explicit ZenityDialogs(fs::path program) : program_(std::move(program)) {}

  DialogAnswer pick(const FileDialog& dialog) override {
    std::vector<std::string> args{program_.string(), "--file-selection",
                                  "--title=" + dialog.title};
    if (dialog.kind == FileDialog::Kind::ChooseFolder) args.emplace_back("--directory");
    if (dialog.kind == FileDialog::Kind::SaveFile) {
      args.emplace_back("--save");
      args.emplace_back("--confirm-overwrite");
      if (!dialog.suggested_name.empty()) args.emplace_back("--filename=" + dialog.suggested_name);
    }
    if (dialog.filter) {
      std::string filter = "--file-filter=" + dialog.filter->first + " | *." + dialog.filter->second;
      for (const auto& extension : dialog.more_extensions) filter += " *." + extension;
      args.push_back(std::move(filter));
    }
    // 1: cancelled or closed; 5: timed out.
    return read_chooser(run_reading(std::move(args)), "zenity", {1, 5});
  }

 private:
  fs::path program_;
};

class KdialogDialogs final : public Dialogs {
 public:
  explicit KdialogDialogs(fs::path program) : program_(std::move(program)) {}

  DialogAnswer pick(const FileDialog& dialog) override {
    std::vector<std::string> args{program_.string(), "--title", dialog.title};
    switch (dialog.kind) {
      case FileDialog::Kind::ChooseFolder: args.emplace_back("--getexistingdirectory"); break;
      case FileDialog::Kind::OpenFile: args.emplace_back("--getopenfilename"); break;
      case FileDialog::Kind::SaveFile: args.emplace_back("--getsavefilename"); break;
    }
    if (dialog.kind != FileDialog::Kind::ChooseFolder) {
      args.push_back(dialog.kind == FileDialog::Kind::SaveFile ? dialog.suggested_name : "");
      if (dialog.filter) {
        std::string filter = "*." + dialog.filter->second;
        for (const auto& extension : dialog.more_extensions) filter += " *." + extension;
        args.push_back(filter + "|" + dialog.filter->first);
      }
    }
    return read_chooser(run_reading(std::move(args)), "kdialog", {1});
  }

 private:
  fs::path program_;
};

// One portal request: the Response signal on the request object, or the
// portal leaving the bus.
struct PortalRequest {
  bool answered = false;
  bool vanished = false;
  guint32 response = 2;
  GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* request = static_cast<PortalRequest*>(data);
  if (request->answered) return;
  request->answered = true;
  g_variant_get(parameters, "(u@a{sv})", &request->response, &request->results);
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (new_owner == nullptr || *new_owner == '\0') static_cast<PortalRequest*>(data)->vanished = true;
}

GVariant* portal_options(const FileDialog& dialog, const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (dialog.kind == FileDialog::Kind::ChooseFolder) {
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  }
  if (dialog.kind == FileDialog::Kind::SaveFile && !dialog.suggested_name.empty()) {
    g_variant_builder_add(&options, "{sv}", "current_name",
                          g_variant_new_string(dialog.suggested_name.c_str()));
  }
  if (dialog.filter) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    g_variant_builder_add(&patterns, "(us)", 0u, ("*." + dialog.filter->second).c_str());
    for (const auto& extension : dialog.more_extensions) {
      g_variant_builder_add(&patterns, "(us)", 0u, ("*." + extension).c_str());
    }
    GVariant* filter = g_variant_new("(s@a(us))", dialog.filter->first.c_str(),
                                     g_variant_builder_end(&patterns));
    g_variant_ref_sink(filter);
    g_variant_builder_add(&options, "{sv}", "filters", g_variant_new_array(nullptr, &filter, 1));
    g_variant_builder_add(&options, "{sv}", "current_filter", filter);
    g_variant_unref(filter);
  }
  return g_variant_builder_end(&options);
}

// The unique name that owns the portal's well-known name, starting the
// portal when the bus can; empty when nobody owns it.
std::string portal_owner(GDBusConnection* connection) {
  const auto owner = [connection]() -> std::string {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    if (reply == nullptr) return {};
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string out = name != nullptr ? name : "";
    g_variant_unref(reply);
    return out;
  };
  std::string name = owner();
  if (!name.empty()) return name;
  GVariant* started = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", kPortalName, 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  if (started == nullptr) return {};
  g_variant_unref(started);
  return owner();
}

std::string request_path(GDBusConnection* connection, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

class PortalDialogs final : public Dialogs {
 public:
  explicit PortalDialogs(std::string address) : address_(std::move(address)) {}

  DialogAnswer pick(const FileDialog& dialog) override {
    if (address_.empty()) return DialogAnswer::not_shown("no session bus");
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    DialogAnswer answer = pick_on(context, dialog);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return answer;
  }

 private:
  DialogAnswer pick_on(GMainContext* context, const FileDialog& dialog) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
      std::string why = "the session bus did not answer: ";
      why += error ? error->message : "?";
      if (error) g_error_free(error);
      return DialogAnswer::not_shown(why);
    }
    static std::atomic<unsigned> counter{0};
    const std::string token = "dusklanterns" + std::to_string(::getpid()) + "_" +
                              std::to_string(counter.fetch_add(1));
    std::string path = request_path(connection, token);
    // Only the portal's own answer counts: any client of the bus can send a
    // Response to the request object, so the sender is matched by its unique
    // name.
    const std::string portal = portal_owner(connection);
    if (portal.empty()) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      return DialogAnswer::not_shown("the desktop portal is not on the session bus");
    }
    PortalRequest request;
    guint response_id = g_dbus_connection_signal_subscribe(
        connection, portal.c_str(), "org.freedesktop.portal.Request", "Response", path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &request, nullptr);
    const guint owner_id = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed,
        &request, nullptr);

    const char* method = dialog.kind == FileDialog::Kind::SaveFile ? "SaveFile" : "OpenFile";
    GVariant* reply = g_dbus_connection_call_sync(
        connection, portal.c_str(), "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.FileChooser", method,
        g_variant_new("(ss@a{sv})", "", dialog.title.c_str(), portal_options(dialog, token)),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    DialogAnswer answer;
    if (reply == nullptr) {
      std::string why = "the desktop portal did not answer: ";
      why += error ? error->message : "?";
      if (error) g_error_free(error);
      answer = DialogAnswer::not_shown(why);
    } else {
      const gchar* handle = nullptr;
      g_variant_get(reply, "(&o)", &handle);
      if (handle != nullptr && path != handle && !request.answered) {
        // An older portal chose its own request path.
        g_dbus_connection_signal_unsubscribe(connection, response_id);
        path = handle;
        response_id = g_dbus_connection_signal_subscribe(
            connection, portal.c_str(), "org.freedesktop.portal.Request", "Response",
            path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &request, nullptr);
      }
      g_variant_unref(reply);
      while (!request.answered && !request.vanished) g_main_context_iteration(context, TRUE);
      answer = read_response(request);
    }
    g_dbus_connection_signal_unsubscribe(connection, response_id);
    g_dbus_connection_signal_unsubscribe(connection, owner_id);
    if (request.results) g_variant_unref(request.results);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    // Callbacks still queued on the context refer to `request`.
    while (g_main_context_iteration(context, FALSE)) {
    }
    return answer;
  }

  static DialogAnswer read_response(const PortalRequest& request) {
    if (!request.answered) return DialogAnswer::not_shown("the desktop portal left the bus");
    if (request.response == 1) return std::nullopt;
    if (request.response != 0) return DialogAnswer::not_shown("the desktop portal ended the dialog");
    const gchar** uris = nullptr;
    if (request.results == nullptr ||
        !g_variant_lookup(request.results, "uris", "^a&s", &uris) || uris == nullptr) {
      return std::nullopt;
    }
    DialogAnswer answer;
    if (uris[0] != nullptr) {
      gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr);
      if (file != nullptr) {
        answer = fs::path(file);
        g_free(file);
      } else {
        answer = DialogAnswer::not_shown("the desktop portal answered no local file");
      }
    }
    g_free(uris);
    return answer;
  }

  std::string address_;
};

// The portal, then zenity, then kdialog, read from the environment at each
// dialog.
class SystemDialogs final : public Dialogs {
 public:
  DialogAnswer pick(const FileDialog& dialog) override {
    std::vector<std::string> reasons;
    DialogAnswer answer = PortalDialogs(env_text("DBUS_SESSION_BUS_ADDRESS")).pick(dialog);
    if (answer.shown()) return answer;
    reasons.push_back(answer.why());
    if (env_text("DISPLAY").empty() && env_text("WAYLAND_DISPLAY").empty()) {
      reasons.emplace_back("no display");
    } else {
      const auto zenity = on_path("zenity");
      if (zenity) {
        answer = ZenityDialogs(*zenity).pick(dialog);
        if (answer.shown()) return answer;
        reasons.push_back(answer.why());
      }
      const auto kdialog = on_path("kdialog");
      if (kdialog) {
        answer = KdialogDialogs(*kdialog).pick(dialog);
        if (answer.shown()) return answer;
        reasons.push_back(answer.why());
      }
      if (!zenity && !kdialog) reasons.emplace_back("neither zenity nor kdialog is installed");
    }
    std::string why;
    for (const auto& reason : reasons) why += (why.empty() ? "" : "; ") + reason;
    DL_WARN(kTarget, "file dialog \"{}\" not shown ({})", dialog.title, why);
    return DialogAnswer::not_shown(why);
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_zenity_dialogs(fs::path program) {
  return std::make_unique<ZenityDialogs>(std::move(program));
}

std::unique_ptr<Dialogs> make_kdialog_dialogs(fs::path program) {
  return std::make_unique<KdialogDialogs>(std::move(program));
}

std::unique_ptr<Dialogs> make_portal_dialogs(std::string bus_address) {
  return std::make_unique<PortalDialogs>(std::move(bus_address));
}

std::unique_ptr<Dialogs> make_system_dialogs() { return std::make_unique<SystemDialogs>(); }

runtime::Task<DialogAnswer> pick_on_thread(std::shared_ptr<Dialogs> dialogs, FileDialog dialog) {
  auto [sender, receiver] = runtime::oneshot::channel<DialogAnswer>();
  // std::function copies its callable: the sender is shared.
  auto shared_sender =
      std::make_shared<runtime::oneshot::Sender<DialogAnswer>>(std::move(sender));
  auto job = [dialogs = std::move(dialogs), dialog = std::move(dialog), shared_sender] {
    // A receiver gone by now (the command ended) drops the answer.
    (void)shared_sender->send(dialogs->pick(dialog));
  };
  auto thread = runtime::spawn_thread({.name = ""}, std::move(job));
  if (!thread) dl::panic("failed to spawn thread");
  thread->detach();
  auto answer = co_await receiver.recv();
  if (!answer) co_return DialogAnswer();
  co_return std::move(*answer);
}

}  // namespace dl::platform
