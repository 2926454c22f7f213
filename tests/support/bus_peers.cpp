#include "support/bus_peers.hpp"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

namespace dl::testing {
namespace {

constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 </interface>
</node>)xml";

constexpr const char* kLogindXml = R"xml(<node>
 <interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit">
   <arg name="what" type="s" direction="in"/><arg name="who" type="s" direction="in"/>
   <arg name="why" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
   <arg name="fd" type="h" direction="out"/>
  </method>
  <signal name="PrepareForSleep"><arg name="start" type="b"/></signal>
  <signal name="PrepareForShutdown"><arg name="start" type="b"/></signal>
 </interface>
</node>)xml";

constexpr const char* kPortalXml = R"xml(<node>
 <interface name="org.freedesktop.portal.FileChooser">
  <method name="OpenFile">
   <arg name="parent_window" type="s" direction="in"/><arg name="title" type="s" direction="in"/>
   <arg name="options" type="a{sv}" direction="in"/><arg name="handle" type="o" direction="out"/>
  </method>
  <method name="SaveFile">
   <arg name="parent_window" type="s" direction="in"/><arg name="title" type="s" direction="in"/>
   <arg name="options" type="a{sv}" direction="in"/><arg name="handle" type="o" direction="out"/>
  </method>
 </interface>
</node>)xml";

void request_name(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace

TestWatcher::TestWatcher(const std::string& address) {
  thread_ = std::move(*platform::dbus::BusThread::start("watcher"));
  connection_ = *platform::dbus::connect(*thread_, address);
  thread_->run([this] {
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&TestWatcher::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    request_name(connection_, "org.kde.StatusNotifierWatcher");
  });
}

TestWatcher::~TestWatcher() {
  thread_->run([this] {
    // Closed, so that its name leaves the bus now (the tray sees it go).
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info_);
  });
}

void TestWatcher::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                          gpointer data) {
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  static_cast<TestWatcher*>(data)->registered.add(service);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

ScriptedLogind::ScriptedLogind(const std::string& address) {
  thread_ = std::move(*platform::dbus::BusThread::start("logind"));
  connection_ = *platform::dbus::connect(*thread_, address);
  thread_->run([this] {
    info_ = g_dbus_node_info_new_for_xml(kLogindXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&ScriptedLogind::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/login1",
                                      info_->interfaces[0], &vtable, this, nullptr, nullptr);
    request_name(connection_, "org.freedesktop.login1");
  });
}

ScriptedLogind::~ScriptedLogind() {
  thread_->run([this] {
    g_object_unref(connection_);
    g_dbus_node_info_unref(info_);
  });
  for (int fd : read_ends_) ::close(fd);
}

void ScriptedLogind::emit(const char* signal, bool start) {
  thread_->run([&] {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", signal,
                                  g_variant_new("(b)", start), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  });
}

bool ScriptedLogind::held(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (n >= read_ends_.size()) return false;
  pollfd probe{read_ends_[n], POLLIN, 0};
  return ::poll(&probe, 1, 0) == 0;
}

bool ScriptedLogind::wait_released(std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (n < read_ends_.size()) {
        pollfd probe{read_ends_[n], POLLIN, 0};
        if (::poll(&probe, 1, 0) > 0) return true;
      }
    }
    ::usleep(10000);
  }
  return false;
}

void ScriptedLogind::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<ScriptedLogind*>(data);
  const gchar *what, *who, *why, *mode;
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  int fds[2];
  if (::pipe(fds) != 0) return;
  {
    std::lock_guard lock(self->mutex_);
    self->read_ends_.push_back(fds[0]);
  }
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes fds[1]
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                          list);
  g_object_unref(list);
  self->requests.add(std::string(what) + "|" + who + "|" + why + "|" + mode);
}

ScriptedPortal::ScriptedPortal(const std::string& address, Answer answer)
    : answer_(std::move(answer)) {
  thread_ = std::move(*platform::dbus::BusThread::start("portal"));
  connection_ = *platform::dbus::connect(*thread_, address);
  forger_ = *platform::dbus::connect(*thread_, address);
  thread_->run([this] {
    info_ = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&ScriptedPortal::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                      info_->interfaces[0], &vtable, this, nullptr, nullptr);
    request_name(connection_, "org.freedesktop.portal.Desktop");
  });
}

ScriptedPortal::~ScriptedPortal() {
  thread_->run([this] {
    g_object_unref(connection_);
    g_object_unref(forger_);
    g_dbus_node_info_unref(info_);
  });
}

void ScriptedPortal::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void ScriptedPortal::forge(Answer answer) {
  std::lock_guard lock(mutex_);
  forged_ = std::move(answer);
}

namespace {

GVariant* response_of(const PortalAnswer& answer) {
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  if (answer.response == 0) {
    const gchar* uris[] = {answer.uri.c_str(), nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
  }
  return g_variant_new("(ua{sv})", answer.response, &results);
}

}  // namespace

void ScriptedPortal::on_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                             const gchar*, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<ScriptedPortal*>(data);
  const gchar* parent = nullptr;
  const gchar* title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
  const gchar* token = "t";
  g_variant_lookup(options, "handle_token", "&s", &token);
  gboolean directory = FALSE;
  g_variant_lookup(options, "directory", "b", &directory);
  const gchar* current_name = "";
  g_variant_lookup(options, "current_name", "&s", &current_name);
  std::string filters;
  GVariant* filter_list = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"));
  if (filter_list != nullptr) {
    GVariantIter outer;
    g_variant_iter_init(&outer, filter_list);
    const gchar* name = nullptr;
    GVariantIter* patterns = nullptr;
    while (g_variant_iter_next(&outer, "(&sa(us))", &name, &patterns)) {
      guint32 kind = 0;
      const gchar* pattern = nullptr;
      std::string list;
      while (g_variant_iter_next(patterns, "(u&s)", &kind, &pattern)) {
        list += (list.empty() ? "" : ",") + std::string(pattern);
      }
      g_variant_iter_free(patterns);
      filters += std::string(name) + ":" + list;
    }
    g_variant_unref(filter_list);
  }
  std::string unique = sender + 1;
  for (char& c : unique) {
    if (c == '.') c = '_';
  }
  const std::string handle = "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
  self->requests.add(std::string(method) + "|" + title + "|directory=" + (directory ? "1" : "0") +
                     "|" + current_name + "|" + filters);
  g_variant_unref(options);
  Answer answer;
  std::optional<Answer> forged;
  {
    std::lock_guard lock(self->mutex_);
    answer = self->answer_;
    forged = self->forged_;
  }
  if (forged) {
    // On the bus before the portal's own reply and answer.
    g_dbus_connection_emit_signal(self->forger_, sender, handle.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  response_of(*forged), nullptr);
    g_dbus_connection_flush_sync(self->forger_, nullptr, nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
  g_dbus_connection_emit_signal(connection, sender, handle.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                response_of(answer), nullptr);
}

}  // namespace dl::testing
