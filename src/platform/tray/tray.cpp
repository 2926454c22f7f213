/*
 * Publishes a tray icon and its menu as two D-Bus objects and reports clicks through the given
 * handlers. start_tray builds a SniTray, whose start() connects, exports both objects, takes a bus
 * name and then watches for the status notifier watcher. When a watcher appears the item registers
 * with it, and the answer flows through set_shown to on_shown and to threads in wait_known. Calls
 * from the desktop arrive at item_call and menu_call. GLib objects are set up and released on the
 * bus thread, while the state that other threads read is guarded by mutex_.
 */
#include "platform/tray/tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "log/log.hpp"
#include "platform/dbus/bus.hpp"

namespace dl::platform {
namespace {

constexpr const char* kTarget = "dusklanterns::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both to export the menu and as the item's Menu property, which is how the host finds it.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks calls against this description before they reach item_call or item_get. A property
// added here needs a branch in item_get, and start() uses the first interface only.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The signatures here and the format strings in menu_call must change together: GDBus checks
// incoming arguments, and replies too, against this text.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
 </interface>
</node>)xml";

// The item, its menu and the bus connection in one object. The GLib callbacks are static functions
// that get the object back from their data pointer, so it must stay at one address while anything
// is registered.
class SniTray final : public Tray {
 public:
  SniTray(TrayOptions options, TrayHandlers handlers)
      : options_(std::move(options)), handlers_(std::move(handlers)) {
    // The process id keeps two running instances apart: process 4321 gets
    // org.kde.StatusNotifierItem-4321-1.
    service_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  }

  ~SniTray() override {
    // With no bus thread, start() got nowhere and there is nothing to release.
    if (!thread_) return;
    thread_->run([this] {
      // Undoes start() in reverse, with the watch going first. Every step tests its own id or
      // pointer, because start() may have failed at any point.
      if (watch_id_) g_bus_unwatch_name(watch_id_);
      if (own_id_) g_bus_unown_name(own_id_);
      if (connection_) {
        if (item_id_) g_dbus_connection_unregister_object(connection_, item_id_);
        if (menu_id_) g_dbus_connection_unregister_object(connection_, menu_id_);
        // Sends what is still queued, such as the release of the name, before the reference to the
        // connection is dropped.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      if (item_info_) g_dbus_node_info_unref(item_info_);
      if (menu_info_) g_dbus_node_info_unref(menu_info_);
    });
    // The explicit reset ends the thread while the other members still exist. Left to the implicit
    // order, mutex_ and known_cv_ would be destroyed first, as they are declared after thread_.
    thread_.reset();
  }

  std::string service_name() const override { return service_; }

  bool shown() const override {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  bool wait_known(std::chrono::milliseconds limit) const override {
    std::unique_lock lock(mutex_);
    // Returns at once when the answer is already in. known_ is set only after the first on_shown
    // has returned, so waiting inside that handler would just use up the limit.
    return known_cv_.wait_for(lock, limit, [this] { return known_; });
  }

  // On failure it returns without cleaning up; the destructor releases whatever was reached by
  // then.
  Result<void, std::string> start() {
    auto thread = dbus::BusThread::start("tray");
    if (!thread) return Err(thread.error());
    thread_ = std::move(*thread);
    const std::string address =
        options_.bus_address.empty() ? dbus::session_bus_address() : options_.bus_address;
    auto connection = dbus::connect(*thread_, address);
    if (!connection) return Err(connection.error());
    // This reference belongs to the object from here on and is given back in the destructor.
    connection_ = *connection;
    std::string error_text;
    // GDBus delivers callbacks to the main context of the thread that registers them, so
    // registering here is what brings them to the bus thread. error_text is read right after
    // run(), which relies on the work being finished when run() returns.
    thread_->run([&] {
      item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
      menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
      // The empty third slot is the property setter; the XML declares its properties as read-only.
      static const GDBusInterfaceVTable item_vtable = {&SniTray::item_call, &SniTray::item_get,
                                                       nullptr, {}};
      static const GDBusInterfaceVTable menu_vtable = {&SniTray::menu_call, &SniTray::menu_get,
                                                       nullptr, {}};
      GError* error = nullptr;
      item_id_ = g_dbus_connection_register_object(
          connection_, kItemPath, item_info_->interfaces[0], &item_vtable, this, nullptr, &error);
      // An id of 0 means failure. The menu is then not tried, since a GError that is already set
      // must not be passed to another call.
      if (item_id_) {
        menu_id_ = g_dbus_connection_register_object(
            connection_, kMenuPath, menu_info_->interfaces[0], &menu_vtable, this, nullptr, &error);
      }
      if (error) {
        error_text = error->message;
        g_error_free(error);
        return;
      }
      // The name is taken only after both objects are exported, so whoever finds the name can
      // already read the item and its menu.
      own_id_ = g_bus_own_name_on_connection(connection_, service_.c_str(),
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, this,
                                             nullptr);
      // GLib calls one of the two callbacks for the present state as well as for later changes.
      // That first call makes the state known even on a desktop without a watcher.
      watch_id_ = g_bus_watch_name_on_connection(
          connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &SniTray::watcher_appeared,
          &SniTray::watcher_vanished, this, nullptr);
    });
    if (!error_text.empty()) return Err(error_text);
    return Ok{};
  }

 private:
  static void watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                               gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    {
      // The lock covers the assignment only and is gone before the bus call.
      std::lock_guard lock(self->mutex_);
      self->watcher_ = owner;
    }
    // Addressed to the owner's unique name, so the call reaches this very watcher and not a
    // successor. It is asynchronous with a limit of 5000 ms, and the answer or the timeout arrives
    // in registered().
    g_dbus_connection_call(connection, owner, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->service_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &SniTray::registered, self);
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    {
      std::lock_guard lock(self->mutex_);
      // Cleared before set_shown, so that an answer still under way finds no watcher and cannot
      // turn the icon back to shown.
      self->watcher_.clear();
    }
    self->set_shown(false);
  }

  // The answer of the watcher named `owner` at the time of the call.
  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, &error);
    // Exactly one of reply and error is set after the finish call, and each must be freed.
    if (reply) {
      DL_INFO(kTarget, "tray icon registered with the status notifier watcher");
      g_variant_unref(reply);
    } else {
      DL_WARN(kTarget, "tray icon not registered: {}", error ? error->message : "?");
      if (error) g_error_free(error);
    }
    // With a watcher present, a reply means shown and an error means not shown. A reply that comes
    // after the watcher has gone changes nothing; an error then repeats "not shown", which
    // set_shown does not announce again.
    bool current = false;
    {
      std::lock_guard lock(self->mutex_);
      current = !self->watcher_.empty();
    }
    // A watcher that went away meanwhile has already said "not shown".
    if (current || !reply) self->set_shown(reply != nullptr && current);
  }

  // The handler has seen a change before wait_known() returns.
  void set_shown(bool shown) {
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      // shown_ starts as false, so without announced_ a first answer of "not shown" would look
      // like no change and never reach the handler.
      changed = !announced_ || shown_ != shown;
      shown_ = shown;
      announced_ = true;
    }
    // Called without the lock, so the handler may call shown() and already sees the new value
    // there.
    if (changed && handlers_.on_shown) handlers_.on_shown(shown);
    {
      std::lock_guard lock(mutex_);
      known_ = true;
    }
    known_cv_.notify_all();
  }

  void click(TrayHandlers::Button button) {
    // The handler is optional, and calling an empty std::function would throw.
    if (handlers_.on_click) handlers_.on_click(button);
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    // Answer first: a handler may block (a question box).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string name = method;
    // Scroll matches none of these names, so it is answered and has no further effect.
    if (name == "Activate") self->click(TrayHandlers::Button::Left);
    if (name == "SecondaryActivate") self->click(TrayHandlers::Button::Middle);
    if (name == "ContextMenu") self->click(TrayHandlers::Button::Right);
  }

  // Returns a new floating value that GDBus takes over. The texts come from options_, which stays
  // as it was at construction, so no lock is needed.
  static GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->options_.id.c_str());
    if (name == "Title") return g_variant_new_string(self->options_.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "IconName") return g_variant_new_string(self->options_.icon_name.c_str());
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // False tells the host that the item has an action of its own, so a left click arrives as
    // Activate and does not just open the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    return nullptr;
  }

  // Menu item n (1-based) is options_.items[n - 1]; 0 is the root.
  GVariant* item_properties(int id) const {
    // The id must have passed known(), as the index is not checked here. The result is a floating
    // reference that the caller must hand on or sink.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      const TrayMenuItem& item = options_.items[static_cast<std::size_t>(id - 1)];
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // Builds the node and what lies below it. Only the root has children, so the recursion is one
  // level deep: with three items, layout(0) holds nodes 1, 2 and 3, each with an empty child list.
  GVariant* layout(int id) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0) {
      for (std::size_t i = 0; i < options_.items.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<int>(i + 1)));
      }
    }
    // The "@" takes the finished property map as it is, while "av" empties the children builder,
    // so neither needs freeing.
    return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
  }

  bool known(int id) const {
    // With two items the ids 0, 1 and 2 pass. The sign is tested first, because a negative id
    // would turn into a huge number in the cast.
    return id >= 0 && static_cast<std::size_t>(id) <= options_.items.size();
  }

  // Each branch answers the invocation exactly once; without an answer the host would wait until
  // its call times out.
  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string name = method;
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      // An unknown parent gets the whole menu in place of an error.
      if (!self->known(parent)) parent = 0;
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", 1u, self->layout(parent)));
    } else if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      // The iterator is allocated by this call and must be freed below; the list of property names
      // is skipped.
      g_variant_get(parameters, "(aias)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Unknown ids are left out of the answer: with two items, a request for 1 and 5 returns
        // only 1.
        if (self->known(id)) {
          g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id));
        }
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      // "&s" borrows the text from the parameters, so it is not freed here.
      g_variant_get(parameters, "(i&s)", &id, &property);
      GVariant* props = self->known(id) ? self->item_properties(id) : nullptr;
      GVariant* value = props ? g_variant_lookup_value(props, property, nullptr) : nullptr;
      // The map is still floating, so it is sunk before the unref that frees it. The value found
      // in it holds its own reference and outlives the map.
      if (props) g_variant_unref(g_variant_ref_sink(props));
      // Covers both an unknown id and a property that the item does not have.
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such property");
        return;
      }
      // The reply adds its own reference to the value, so ours is still dropped afterwards.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      // The root has no entry in items, so id 0 must not get through to the id - 1 below.
      const bool clicked = std::string(event) == "clicked" && id > 0 && self->known(id);
      const std::string item = clicked ? self->options_.items[static_cast<std::size_t>(id - 1)].id
                                       : std::string();
      // The host has its answer before the handler runs, so a slow handler does not hold up the
      // menu.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked && self->handlers_.on_menu) self->handlers_.on_menu(item);
    } else if (name == "EventGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)",
                                                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else if (name == "AboutToShow") {
      // The layout is fixed, so the host never needs to fetch it again before showing the menu.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  static GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError**, gpointer) {
    const std::string name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // options_ and handlers_ are set in the constructor and only read afterwards, which is why the
  // callbacks use them without the lock.
  TrayOptions options_;
  TrayHandlers handlers_;
  std::string service_;
  std::unique_ptr<dbus::BusThread> thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  // For these four ids 0 means not held; the destructor relies on it.
  guint item_id_ = 0;
  guint menu_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  // Mutable, because the const methods shown() and wait_known() have to lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable known_cv_;
  // Set once the first answer has been handed to on_shown, and never reset.
  bool known_ = false;      // guarded by mutex_
  bool announced_ = false;  // guarded by mutex_
  bool shown_ = false;   // guarded by mutex_
  std::string watcher_;  // unique name of the watcher on the bus; guarded by mutex_
};

}  // namespace

Result<std::unique_ptr<Tray>, std::string> start_tray(TrayOptions options, TrayHandlers handlers) {
  auto tray = std::make_unique<SniTray>(std::move(options), std::move(handlers));
  // A failed start drops the tray here, and its destructor releases what had been set up.
  if (auto started = tray->start(); !started) return Err(started.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace dl::platform
