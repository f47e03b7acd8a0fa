/*
 * Exports the tray icon as a StatusNotifierItem object on the session bus and serves its menu
 * through a dbusmenu server, then claims a unique bus name and watches for a
 * StatusNotifierWatcher, registering that name with each watcher that appears. Property reads are
 * answered from `def_` at the moment the host asks, so the setters only change `def_` and emit the
 * matching New* signal for the host to read again. Menu activations are deferred to an idle
 * callback guarded by a weak pointer, and method calls are answered before they are dispatched.
 * `create_sni_tray` builds the tray and starts it; everything runs on the default main context.
 */
#include "shell/linux/tray_sni.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <vector>

namespace qm::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The dbusmenu server is created at this path and the Menu property returns it, so both uses must
// keep naming the same path.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Only the first interface of this node is registered, so it must stay first; every property
// listed here is answered by on_get_property, and Scroll is accepted but only gets its empty
// reply.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// A floating, zero-element array of the pixmap type, returned wherever no image is offered.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

class SniTray : public Tray {
 public:
  explicit SniTray(TrayDefinition def) : def_(std::move(def)) {}

  // The order matters: releasing the name watch, the name and the object first stops bus callbacks
  // that carry `this`, and the item handlers are disconnected while the root still holds the
  // items.
  ~SniTray() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (conn_ && reg_id_) g_dbus_connection_unregister_object(conn_, reg_id_);
    for (auto& [item, handler] : item_handlers_) g_signal_handler_disconnect(item, handler);
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    if (conn_) g_object_unref(conn_);
  }

  // Succeeds without a session bus, leaving the tray inert; only a failure to export the object is
  // an error.
  std::expected<void, std::string> start() {
    GError* err = nullptr;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (conn_ == nullptr) {
      // No bus at all: the tray keeps its state and the program works without it.
      std::cerr << "no tray host is running (no session bus: "
                << (err ? err->message : "unknown error") << "); the tray icon is not shown\n";
      if (err) g_error_free(err);
      return {};
    }

    // Shared by every tray and built once from the constant XML; the vtable stays static because
    // the registration keeps pointing at it.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &SniTray::on_method, &SniTray::on_get_property, nullptr, {nullptr}};
    // `this` is passed with no destroy notify, so the object must be unregistered before the tray
    // is freed, as the destructor does.
    reg_id_ = g_dbus_connection_register_object(conn_, kItemPath, node->interfaces[0], &vtable,
                                                this, nullptr, &err);
    if (reg_id_ == 0) {
      std::string msg = std::string("cannot export the tray icon: ") + err->message;
      g_error_free(err);
      return std::unexpected(msg);
    }

    // The menu is built once from `def_.menu`; later changes to that list do not reach the server.
    build_menu();

    // The object is already exported when the name appears, so a host that reacts to the name
    // finds the item.
    show_to_host();
    return {};
  }

  // The host drops an item whose bus name has lost its owner.
  void withdraw() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    // Zeroing `own_id_` is what lets reinstate() claim a fresh name later; the flush sends the
    // name release now instead of leaving it queued.
    watch_id_ = own_id_ = 0;
    if (conn_) g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  void reinstate() override {
    // Without a bus connection, or while a name is still owned, this does nothing.
    if (conn_ && own_id_ == 0) show_to_host();
  }

  VoidResult set_icon(const RgbaImage& icon) override {
    // The product is formed in size_t; for example a 16 by 16 icon must carry exactly 1024 bytes.
    if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4) {
      return std::unexpected(std::string("icon size does not match its pixels"));
    }
    def_.icon = icon;
    emit("NewIcon");
    return {};
  }

  VoidResult set_tooltip(const std::string& tooltip) override {
    def_.tooltip = tooltip;
    emit("NewToolTip");
    return {};
  }

 private:
  void show_to_host() {
    // Static, so the suffix is unique across every tray and every reinstate: process 1234 gets
    // "-1234-1", then "-1234-2" after a withdraw and reinstate.
    static std::atomic<int> counter{0};
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(++counter);
    // No acquired or lost callbacks are given, so a failure to own the name is not reported here.
    own_id_ = g_bus_own_name_on_connection(conn_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           nullptr, nullptr, nullptr, nullptr);
    // Fires now (appeared or vanished) and again whenever a watcher comes or goes.
    watch_id_ = g_bus_watch_name_on_connection(conn_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &SniTray::on_watcher_appeared,
                                               &SniTray::on_watcher_vanished, this, nullptr);
  }

  void build_menu() {
    root_ = dbusmenu_menuitem_new();
    for (const TrayMenuItem& it : def_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, it.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, it.enabled);
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      // The item id travels with the GObject; the signal carries only the item.
      g_object_set_data_full(G_OBJECT(item), "qm-item-id", g_strdup(it.id.c_str()), g_free);
      gulong h = g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                  G_CALLBACK(&SniTray::on_item_activated), this);
      item_handlers_.emplace_back(item, h);
      dbusmenu_menuitem_child_append(root_, item);
      // dbusmenu_menuitem_child_append takes its own reference; the raw pointers in item_handlers_
      // stay valid because the root keeps every item until the destructor disconnects them.
      g_object_unref(item);  // the root holds it
    }
    server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server_, root_);
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint /*timestamp*/, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qm-item-id"));
    if (id == nullptr || !tray->def_.on_menu) return;
    // After the current dispatch, so the host's Event call is answered first (a "quit" may
    // end the loop).
    struct Call {
      SniTray* tray;
      std::string id;
      // Expires when the tray is destroyed and `alive_` goes with it, so the raw `tray` pointer is
      // only used while this weak pointer is still live.
      std::weak_ptr<int> alive;
    };
    auto* call = new Call{tray, id, tray->alive_};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          if (c->alive.expired()) return G_SOURCE_REMOVE;
          // The host's Event call has been answered, but the answer may still wait in the
          // connection's queue; "quit" ends the process at once, so send it now.
          if (c->tray->conn_) g_dbus_connection_flush_sync(c->tray->conn_, nullptr, nullptr);
          if (c->tray->def_.on_menu) c->tray->def_.on_menu(c->id);
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer p) { delete static_cast<Call*>(p); });
  }

  void emit(const char* signal) {
    // Signals carry no arguments and have no destination, so they go to every listener; before the
    // object is exported nothing is sent.
    if (conn_ == nullptr || reg_id_ == 0) return;
    g_dbus_connection_emit_signal(conn_, nullptr, kItemPath, kItemIface, signal, nullptr, nullptr);
  }

  void click(TrayEvent::Button button) {
    // Only the Up state is reported; the host calls give no separate press.
    if (def_.on_event) def_.on_event({TrayEvent::Kind::Click, button, TrayEvent::ButtonState::Up});
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    std::string m = method;
    // Answer first: the handler may show a window or end the program.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (m == "Activate") {
      tray->click(TrayEvent::Button::Left);
    } else if (m == "SecondaryActivate") {
      tray->click(TrayEvent::Button::Middle);
    } else if (m == "ContextMenu") {
      tray->click(TrayEvent::Button::Right);
    }
  }

  GVariant* pixmaps() const {
    const RgbaImage& icon = def_.icon;
    // Either dimension zero means no image, and the host gets an empty array.
    if (icon.width == 0 || icon.height == 0) return empty_pixmaps();
    std::vector<uint8_t> argb = rgba_to_argb_network(icon.rgba);
    // The bytes are copied into the variant, so `argb` may end with this call.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", static_cast<gint32>(icon.width),
                                  static_cast<gint32>(icon.height), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(tray->def_.id.c_str());
    // Title reuses the tooltip text.
    if (p == "Title") return g_variant_new_string(tray->def_.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return tray->pixmaps();
    if (p == "ToolTip") {
      // Icon name empty, no pixmaps, the tooltip as its title and an empty description.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tray->def_.tooltip.c_str(), "");
    }
    // When true, the host is told to open the menu on a left click instead of calling Activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(tray->def_.menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    // IconName, OverlayIconName, AttentionIconName, AttentionMovieName.
    return g_variant_new_string("");
  }

  static void on_watcher_appeared(GDBusConnection* conn, const gchar*, const gchar*,
                                  gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    // Reset so that the next disappearance of a watcher prints its line again.
    tray->told_no_host_ = false;
    g_dbus_connection_call(conn, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", tray->bus_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &SniTray::on_registered, nullptr);
  }

  // Only logs a refusal; the tray stays registered with the bus either way and retries when a
  // watcher next appears.
  static void on_registered(GObject* source, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (r) g_variant_unref(r);
    if (err) {
      std::cerr << "tray icon: the tray host refused the icon: " << err->message << "\n";
      g_error_free(err);
    }
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    // The watch reports an absent watcher at once, so this prints once at startup without a host
    // and then once per disappearance.
    if (tray->told_no_host_) return;
    tray->told_no_host_ = true;
    std::cerr << "no tray host is running; the tray icon is not shown until one starts\n";
  }

  TrayDefinition def_;
  GDBusConnection* conn_ = nullptr;
  guint reg_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::vector<std::pair<DbusmenuMenuitem*, gulong>> item_handlers_;
  bool told_no_host_ = false;
  // Only its lifetime matters: the weak pointers held by pending menu calls expire with it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

std::vector<uint8_t> rgba_to_argb_network(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> out(rgba.size());
  // Each pixel R, G, B, A = 10, 20, 30, 255 becomes 255, 10, 20, 30; trailing bytes that do not
  // fill a pixel stay zero in the output.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

std::expected<std::shared_ptr<Tray>, std::string> create_sni_tray(TrayDefinition def) {
  auto tray = std::make_shared<SniTray>(std::move(def));
  // A tray without a session bus still comes back as success; only an export failure becomes an
  // error.
  if (auto r = tray->start(); !r) return std::unexpected(r.error());
  return std::shared_ptr<Tray>(tray);
}

}  // namespace qm::shell
