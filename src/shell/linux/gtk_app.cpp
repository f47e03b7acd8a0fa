// The application shell on GTK 3 + WebKitGTK 4.1: the window from its definition, the webview
// with the embedded page on app://localhost/, the page bridge, the navigation rule, the window
// events, the setup hook and the event loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/clipboard.h"
#include "platform/data_dirs.h"
#include "platform/hotkeys.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/linux/deep_link_xdg.h"
#include "shell/linux/gtk_runtime.h"
#include "shell/linux/quit_signals.h"
#include "shell/process.h"
#include "shell/single_instance.h"
#include "shell/updater.h"

namespace qm::shell {

struct Builder::Impl {
  SecondInstanceHandler on_second_instance;
  bool single_instance = false, opener = false, store = false, deep_link = false, updater = false,
       process = false;
  std::vector<std::function<bool(AppRuntime&)>> states;
  std::vector<WindowEventHandler> window_handlers;
  CommandHandler commands;
  SetupHook setup;
  bool automation = false;
  TestHooks hooks;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHandler cb) {
  impl_->single_instance = true;
  impl_->on_second_instance = std::move(cb);
  return *this;
}
Builder& Builder::opener() {
  impl_->opener = true;
  return *this;
}
Builder& Builder::store() {
  impl_->store = true;
  return *this;
}
Builder& Builder::deep_link() {
  impl_->deep_link = true;
  return *this;
}
Builder& Builder::updater() {
  impl_->updater = true;
  return *this;
}
Builder& Builder::process() {
  impl_->process = true;
  return *this;
}
void Builder::add_state(std::function<bool(AppRuntime&)> add) {
  impl_->states.push_back(std::move(add));
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  impl_->window_handlers.push_back(std::move(h));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
  impl_->commands = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHook h) {
  impl_->setup = std::move(h);
  return *this;
}
Builder& Builder::automation(bool allowed) {
  impl_->automation = allowed;
  return *this;
}
Builder& Builder::test_hooks(TestHooks hooks) {
  impl_->hooks = std::move(hooks);
  return *this;
}

namespace {

// Everything the signal handlers of one run reach. Lives until the process ends.
struct Shell {
  std::shared_ptr<GtkRuntime> rt;
  AppHandle app;
  Builder::Impl* cfg = nullptr;
  WebKitWebContext* web = nullptr;
  std::string token = make_bridge_token();
  BridgeServices services;
  bool first_script_reported = false;
};

struct WindowCtx {
  Shell* shell;
  std::shared_ptr<GtkWindowHandle> handle;
};

void fire(Shell* sh, GtkWindowHandle& w, WindowEvent ev) {
  for (auto& h : sh->cfg->window_handlers) h(w, ev);
}

// ---- embedded page ------------------------------------------------------------------------

void serve_error(WebKitURISchemeRequest* req, int status, const char* text) {
  GInputStream* in = g_memory_input_stream_new_from_data(g_strdup(text), -1, g_free);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, -1);
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

void on_app_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  if (!is_own_content(uri)) return serve_error(req, 404, "not found");
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path == "/") path = "/index.html";
  auto stored = sh->rt->context().web_assets.find(path);
  if (!stored) return serve_error(req, 404, "not found");
  auto bytes = decompress_asset(*stored);
  if (!bytes) {
    std::cerr << "cannot serve " << path << ": " << bytes.error() << "\n";
    return serve_error(req, 500, "corrupt embedded file");
  }
  auto* heap = new std::vector<uint8_t>(std::move(*bytes));
  GBytes* gb = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
      heap);
  GInputStream* in = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(gb)));
  std::string type = content_type_for(path);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  // The content type alone leaves the header empty for scheme responses.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(gb);
}

// ---- bridge -------------------------------------------------------------------------------

// Holds the reply until the command answers, then resolves the page's promise on the main
// thread. Dropping it unanswered lets WebKit answer undefined, which the page sees as a failure.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::shared_ptr<GtkRuntime> rt;
  std::atomic<bool> answered{false};
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

void send_reply(const std::shared_ptr<PendingReply>& p, const CommandResult& r) {
  if (p->answered.exchange(true)) return;
  std::string text = dump_json(reply_envelope(r));
  (void)p->rt->run_on_main_thread([p, text] {
    JSCValue* v = jsc_value_new_from_json(p->js, text.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
  });
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* wc = static_cast<WindowCtx*>(data);
  Shell* sh = wc->shell;
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  pending->rt = sh->rt;

  Json message;
  if (char* json = jsc_value_to_json(value, 0)) {
    message = Json::parse(json, nullptr, false);
    g_free(json);
  }
  RequestSource src;
  src.window_label = wc->handle->label();
  if (wc->handle->view) {
    const char* uri = webkit_web_view_get_uri(wc->handle->view);
    src.page_url = uri ? uri : "";
  }
  src.token_ok = message.is_object() && message.contains("token") && message["token"].is_string() &&
                 message["token"].get<std::string>() == sh->token;
  handle_page_message(sh->services, src, message,
                      [pending](CommandResult r) { send_reply(pending, r); });
  return TRUE;
}

void on_probe(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (sh->first_script_reported) return;
  sh->first_script_reported = true;
  std::fputs("first-script\n", stdout);
  std::fflush(stdout);
}

// ---- navigation ---------------------------------------------------------------------------

bool opener_scheme(const std::string& uri) {
  for (const char* s : {"http:", "https:", "mailto:", "tel:"})
    if (g_ascii_strncasecmp(uri.c_str(), s, strlen(s)) == 0) return true;
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* wc = static_cast<WindowCtx*>(data);
  Shell* sh = wc->shell;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));

  // The window shows the program's own page and nothing else, about:blank included: nothing
  // would bring the page back but a restart. (The page has no frames; WebKitGTK 4.1 cannot
  // tell a frame's navigation from the main frame's, so the rule holds for both.)
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (is_own_content(uri)) return FALSE;
    if (sh->cfg->hooks.start_url && uri.starts_with(*sh->cfg->hooks.start_url)) return FALSE;
  }

  // Anything else never loads in the window. A link the user clicks to open elsewhere
  // (target "_blank", or any link with Control or Shift held; primary button; neither Meta
  // nor Alt) goes to the system's handler when it is a web, mail or phone address.
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
  bool no_meta_alt = (mods & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) == 0;
  bool elsewhere = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                   (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (sh->cfg->opener && clicked && primary && no_meta_alt && elsewhere && opener_scheme(uri) &&
      sh->rt->context().access_control.opener_allows(uri)) {
    if (auto r = sh->app->open_url(uri); !r) std::cerr << "cannot open link: " << r.error() << "\n";
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* wc = static_cast<WindowCtx*>(data);
  // A new document: the subscriptions of the one before are gone with it.
  if (ev == WEBKIT_LOAD_COMMITTED) wc->shell->rt->page_listeners().clear();
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason why,
                                   gpointer) {
  std::cerr << "web process ended (" << (why == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other")
            << "); reloading the page\n";
  webkit_web_view_reload(view);
  return TRUE;
}

// ---- automation ---------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  auto w = sh->rt->windows();
  return w.empty() ? nullptr : w.front()->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  const auto& ctx = sh->rt->context();
  webkit_application_info_set_name(info, ctx.package.name.c_str());
  webkit_application_info_set_version(info, ctx.package.version.major, ctx.package.version.minor,
                                      ctx.package.version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), sh);
}

// ---- windows ------------------------------------------------------------------------------

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* wc = static_cast<WindowCtx*>(data);
  // Minimising is reported as a resize, as the handlers expect.
  if (ev->changed_mask &
      (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
    fire(wc->shell, *wc->handle, {WindowEvent::Kind::Resized, 0, 0});
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto* wc = static_cast<WindowCtx*>(data);
  fire(wc->shell, *wc->handle, {WindowEvent::Kind::Resized, ev->width, ev->height});
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* wc = static_cast<WindowCtx*>(data);
  fire(wc->shell, *wc->handle, {WindowEvent::Kind::Focused});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* wc = static_cast<WindowCtx*>(data);
  fire(wc->shell, *wc->handle, {WindowEvent::Kind::Blurred});
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* wc = static_cast<WindowCtx*>(data);
  fire(wc->shell, *wc->handle, {WindowEvent::Kind::CloseRequested});
  return FALSE;  // the window closes
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* wc = static_cast<WindowCtx*>(data);
  std::string label = wc->handle->label();
  fire(wc->shell, *wc->handle, {WindowEvent::Kind::Destroyed});
  wc->shell->rt->window_destroyed(label);
}

GdkPixbuf* icon_pixbuf(const ConstRgbaImage& img) {
  if (img.width == 0 || img.height == 0 || img.rgba.size() < size_t(img.width) * img.height * 4)
    return nullptr;
  GBytes* b = g_bytes_new_static(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width),
                                            int(img.height), int(img.width) * 4);
  g_bytes_unref(b);
  return pb;
}

std::string page_address(const WindowDefinition& def) {
  std::string p = def.url.generic_string();
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  return std::string(kOwnOrigin) + "/" + p;
}

void create_window(Shell* sh, const WindowDefinition& def) {
  const AppContext& ctx = sh->rt->context();
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, def.title.c_str());
  gtk_window_set_default_size(w, int(def.width), int(def.height));
  if (def.min_width || def.min_height) {
    GdkGeometry g{};
    g.min_width = int(def.min_width.value_or(0));
    g.min_height = int(def.min_height.value_or(0));
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (def.max_width || def.max_height) {
    GdkGeometry g{};
    g.max_width = def.max_width ? int(*def.max_width) : G_MAXSHORT;
    g.max_height = def.max_height ? int(*def.max_height) : G_MAXSHORT;
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MAX_SIZE);
  }
  if (def.center && !def.x && !def.y)
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  else if (def.x && def.y)
    gtk_window_move(w, int(*def.x), int(*def.y));
  gtk_window_set_resizable(w, def.resizable);
  gtk_window_set_decorated(w, def.decorations);
  gtk_window_set_deletable(w, def.closable);
  gtk_window_set_keep_above(w, def.always_on_top);
  gtk_window_set_keep_below(w, def.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, def.skip_taskbar);
  gtk_window_set_accept_focus(w, def.focusable);
  if (ctx.default_window_icon) {
    if (GdkPixbuf* pb = icon_pixbuf(*ctx.default_window_icon)) {
      gtk_window_set_icon(w, pb);
      g_object_unref(pb);
    }
  }

  auto handle = std::make_shared<GtkWindowHandle>(sh->rt.get(), def.label, w);
  auto* wc = new WindowCtx{sh, handle};  // lives as long as the process

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  static const char* const kOwnPages[] = {"app://localhost/*", nullptr};
  std::string script = bridge_script(sh->token);
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(ucm, "script-message-with-reply-received::qm", G_CALLBACK(on_page_message), wc);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qm", nullptr);
  if (sh->cfg->hooks.report_first_script) {
    WebKitUserScript* probe =
        webkit_user_script_new("window.webkit.messageHandlers.qmprobe.postMessage(0);",
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, probe);
    webkit_user_script_unref(probe);
    g_signal_connect(ucm, "script-message-received::qmprobe", G_CALLBACK(on_probe), sh);
    webkit_user_content_manager_register_script_message_handler(ucm, "qmprobe");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, sh->cfg->automation);
  webkit_settings_set_enable_javascript(settings, !def.javascript_disabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (def.user_agent) webkit_settings_set_user_agent(settings, def.user_agent->c_str());

  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", sh->web, "user-content-manager", ucm, "settings",
      settings, "is-controlled-by-automation", sh->cfg->automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  handle->view = WEBKIT_WEB_VIEW(view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), wc);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), wc);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), wc);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), wc);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), wc);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), wc);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), wc);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), wc);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), wc);

  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);
  sh->rt->add_window(handle);

  std::string address = sh->cfg->hooks.start_url.value_or(page_address(def));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());

  if (def.maximized) gtk_window_maximize(w);
  if (def.visible) {
    gtk_widget_show(win);
    if (def.focus) gtk_window_present(w);
  }
}

// One event to one page-side handler, in whichever window's page has it (main thread).
void deliver_to_page(Shell* sh, const std::string& event, const Json& payload, int64_t handler) {
  std::string js = emit_script(event, payload, {handler});
  for (auto& w : sh->rt->windows())
    if (w->view)
      webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
}

// The updater's page commands. Both wait on the network, so each runs on a thread of its own
// and answers from there; progress goes to the page listener the page named in "onEvent".
std::expected<CommandHandler, std::string> updater_commands(Shell* sh) {
  const AppContext& ctx = sh->rt->context();
  const Json* settings = ctx.configuration.facility_settings.find("updater");
  updater::Options options;
  options.ca_file = sh->cfg->hooks.updater_ca_file;
  auto up = updater::Updater::create(
      settings ? *settings : Json::object(),
      ctx.configuration.version.value_or(ctx.package.version.to_string()), options);
  if (!up) return std::unexpected(up.error());
  updater::sweep_stale_downloads(up->executable());
  auto cmds =
      std::make_shared<updater::Commands>(std::make_shared<const updater::Updater>(std::move(*up)));
  return [sh, cmds](CommandRequest r) -> bool {
    auto answer = [](const CommandRequest& r, std::expected<Json, std::string> x) {
      r.respond(x ? CommandResult(std::move(*x)) : CommandResult(std::unexpected(Json(x.error()))));
    };
    if (r.cmd == "plugin:updater|check") {
      std::thread([cmds, r = std::move(r), answer] { answer(r, cmds->check()); }).detach();
      return true;
    }
    // The updater's entries are the only resources the page holds.
    if (r.cmd == "plugin:resources|close") {
      answer(r, cmds->close(r.args));
      return true;
    }
    if (r.cmd == "plugin:updater|download_and_install") {
      int64_t channel =
          r.args.is_object() && r.args.contains("onEvent") && r.args["onEvent"].is_number_integer()
              ? r.args["onEvent"].get<int64_t>()
              : -1;
      auto progress = [sh, channel](const Json& payload) {
        if (channel < 0) return;
        (void)sh->rt->run_on_main_thread([sh, channel, payload] {
          deliver_to_page(sh, "updater://progress", payload, channel);
        });
      };
      std::thread([cmds, r = std::move(r), answer, progress] {
        answer(r, cmds->download_and_install(r.args, progress));
      }).detach();
      return true;
    }
    return false;
  };
}

// Runs once the loop has started: the windows, then the setup hook.
gboolean start_app(gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  for (const auto& def : sh->rt->context().configuration.application.window_list)
    if (def.create) create_window(sh, def);
  if (sh->cfg->setup) {
    if (auto r = sh->cfg->setup(sh->app); !r) {
      std::cerr << "Failed to setup app: " << r.error() << "\n";
      std::fflush(stderr);
      std::_Exit(101);
    }
  }
  if (sh->cfg->hooks.after_setup) sh->cfg->hooks.after_setup(sh->app);
  // Hotkeys, tray item and window are this copy's now: an old copy that restarted into it
  // may end.
  process::report_started();
  return G_SOURCE_REMOVE;
}

// ---- start-up steps of Builder::run -----------------------------------------------------

Shell* make_shell(Builder::Impl* cfg, AppContext context) {
  if (!cfg->automation) {
    // Without the test flag nothing may open a remote-inspection port into the page.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  g_set_prgname(context.configuration.identifier.c_str());
  if (context.configuration.product_name)
    g_set_application_name(context.configuration.product_name->c_str());
  auto* sh = new Shell();  // reached by every handler until the process ends
  sh->cfg = cfg;
  sh->rt = std::make_shared<GtkRuntime>(std::move(context));
  sh->app = AppHandle(sh->rt);
  // The hand-over of a restart touches GTK, X and D-Bus: it runs on this thread.
  process::run_hand_over_on([rt = sh->rt](std::function<void()> task) {
    return rt->run_on_main_thread(std::move(task));
  });
  return sh;
}

// The single-instance guard of this launch, with the socket's part in a restart's hand-over:
// the new copy inherits the listening socket and serves it from its start, while this copy
// stops taking launches but keeps the socket open, so that no moment passes in which a launch
// could become an instance of its own; it takes launches again when the new copy does not
// take over. True when the launch was handed to a running instance instead.
std::expected<bool, std::string> take_single_instance(Shell* sh) {
  std::vector<std::string> argv{process::executable_path().string()};
  for (const auto& a : process::launch_args()) argv.push_back(a);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto got = SingleInstance::acquire(
      sh->rt->context().configuration.identifier, argv, cwd,
      [rt = sh->rt](std::function<void()> task) { return rt->run_on_main_thread(std::move(task)); },
      [sh](const std::vector<std::string>& a, const std::string& dir) {
        if (sh->cfg->on_second_instance) sh->cfg->on_second_instance(sh->app, a, dir);
      },
      std::nullopt, process::take_passed_socket());
  if (!got) {
    // Perhaps a first instance runs that did not take this launch: two copies must never
    // run side by side (each would save its own stores over the other's).
    return std::unexpected("cannot make sure that no other copy runs (" + got.error() +
                           "); this one ends");
  }
  if (got->handed_over) {
    // A restart's old copy that waits for us is not to undo anything: the copy that took this
    // launch holds the program now.
    process::report_handed_over();
    return true;
  }
  std::shared_ptr<SingleInstance> guard = std::move(got->guard);
  process::pass_on_restart(guard->listen_fd());
  process::on_hand_over([guard] { guard->pause(); }, [guard] { guard->resume(); });
  return false;
}

void take_launch_links(Shell* sh) {
  auto links = std::make_shared<XdgDeepLinks>(
      deep_link_config(sh->rt->context(), process::executable_path()), process::launch_args());
  // The launch links live on in memory only. One may carry a sign-in token: it does not
  // stay in the command line that every local user can read, and a restart does not give
  // it to the new copy, which would store the old token again over a later sign-in or
  // sign-out.
  process::forget_launch_args(
      [&links](const std::string& a) { return links->is_link_argument(a); });
  sh->rt->set_deep_links(std::move(links));
}

std::expected<void, std::string> make_page_services(Shell* sh) {
  Builder::Impl* cfg = sh->cfg;
  sh->services.app = sh->app;
  sh->services.context = &sh->rt->context();
  sh->services.listeners = &sh->rt->page_listeners();
  sh->services.deliver = [sh](const std::string& event, const Json& payload, int64_t handler) {
    deliver_to_page(sh, event, payload, handler);
  };
  sh->services.commands = cfg->commands;
  sh->services.runtime_version = "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                                 std::to_string(webkit_get_minor_version()) + "." +
                                 std::to_string(webkit_get_micro_version());
  sh->services.close_window = [sh](const std::string& label) -> VoidResult {
    auto w = std::dynamic_pointer_cast<GtkWindowHandle>(sh->rt->window(label));
    if (!w) return std::unexpected("window not found: " + label);
    return w->close();
  };
  if (cfg->process)
    sh->services.restart = [] { return process::restart({process::kTakeOverTimeout, nullptr}); };
  if (cfg->updater) {
    auto h = updater_commands(sh);
    if (!h) return std::unexpected(h.error());
    sh->services.facility_handlers.push_back(std::move(*h));
  }
  return {};
}

void make_web_context(Shell* sh) {
  sh->web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(sh->web, "app", on_app_scheme, sh, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(sh->web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");
  if (sh->cfg->automation) {
    webkit_web_context_set_automation_allowed(sh->web, TRUE);
    g_signal_connect(sh->web, "automation-started", G_CALLBACK(on_automation_started), sh);
  }
}

// The rest of what one copy may hold at a time on this desktop: a restart's new copy gets
// the hotkey grabs, the tray item and the window; the clipboard goes to the manager.
void hand_over_desktop(Shell* sh) {
  // X11 keeps a selection only while its owner runs: on every normal end (Quit, the last
  // window closed, a restart) the clipboard manager is given the text we still serve.
  process::on_hand_over([] { (void)clipboard::hand_over_to_manager(); }, nullptr);
  process::on_hand_over(
      [rt = sh->rt] {
        if (auto hk = rt->state<HotKeyManager>()) hk->suspend_all();
      },
      [rt = sh->rt] {
        if (auto hk = rt->state<HotKeyManager>())
          if (auto r = hk->resume_all(); !r)
            std::cerr << "hotkeys: cannot take them back after the failed restart: " << r.error()
                      << "\n";
      });
  process::on_hand_over(
      [rt = sh->rt] {
        for (auto& t : rt->trays()) t->withdraw();
      },
      [rt = sh->rt] {
        for (auto& t : rt->trays()) t->reinstate();
      });
  auto shown = std::make_shared<std::vector<std::shared_ptr<GtkWindowHandle>>>();
  process::on_hand_over(
      [rt = sh->rt, shown] {
        shown->clear();
        for (auto& w : rt->windows())
          if (GtkWindow* gw = w->gtk_window(); gw && gtk_widget_get_visible(GTK_WIDGET(gw))) {
            gtk_widget_hide(GTK_WIDGET(gw));
            shown->push_back(w);
          }
        // The hide reaches the X server before the new copy maps its own window.
        gdk_display_flush(gdk_display_get_default());
      },
      [shown] {
        for (auto& w : *shown)
          if (GtkWindow* gw = w->gtk_window()) gtk_window_present(gw);
        shown->clear();
      });
}

}  // namespace

std::expected<int, std::string> Builder::run(AppContext context) {
  Impl* cfg = impl_.get();
  Shell* sh = make_shell(cfg, std::move(context));

  // First of the facilities: a second launch hands its command line over and ends here,
  // before it opens a window.
  if (cfg->single_instance) {
    auto handed_over = take_single_instance(sh);
    if (!handed_over) return std::unexpected(handed_over.error());
    if (*handed_over) return 0;
  }
  // Before the web view's engine (or a store) makes them with its own modes.
  make_app_folders_private(sh->rt->context().configuration.identifier);
  // This copy is the one that runs: a backup that an update left for an old copy which has
  // since ended goes. A restart's new copy leaves it to the old copy that waits for it.
  if (cfg->updater && !process::started_by_restart())
    updater::remove_unneeded_previous(process::executable_path());
  if (cfg->deep_link) take_launch_links(sh);

  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) return std::unexpected(std::string("cannot open display"));
  for (auto& add : cfg->states)
    if (!add(*sh->rt)) return std::unexpected(std::string("state of this type is already managed"));
  if (auto r = make_page_services(sh); !r) return std::unexpected(r.error());
  make_web_context(sh);
  hand_over_desktop(sh);

  end_on_quit_signals([app = sh->app] { app->exit(0); });
  g_idle_add_full(G_PRIORITY_HIGH, start_app, sh, nullptr);
  gtk_main();
  sh->rt->close_loop();
  updater::abandon_downloads();  // a download cut short by the end leaves no file
  (void)clipboard::hand_over_to_manager();
  return sh->rt->exit_status();
}

}  // namespace qm::shell
