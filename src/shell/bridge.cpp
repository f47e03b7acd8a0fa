#include "shell/bridge.h"

#include <algorithm>
#include <optional>
#include <random>

namespace qm::shell {

bool is_own_content(std::string_view url) {
  return url.starts_with(kOwnOrigin) && url.size() > kOwnOrigin.size() &&
         url[kOwnOrigin.size()] == '/';
}

uint64_t PageListeners::listen(const std::string& event, int64_t handler) {
  std::lock_guard lk(mu_);
  uint64_t id = next_++;
  by_id_.emplace(id, std::make_pair(event, handler));
  return id;
}

void PageListeners::unlisten(const std::string& event, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = by_id_.find(id);
  if (it != by_id_.end() && it->second.first == event) by_id_.erase(it);
}

std::vector<int64_t> PageListeners::handlers(const std::string& event) const {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  for (const auto& [id, entry] : by_id_)
    if (entry.first == event) out.push_back(entry.second);
  return out;
}

void PageListeners::clear() {
  std::lock_guard lk(mu_);
  by_id_.clear();
}

namespace {

CommandResult fail(std::string text) { return std::unexpected(Json(std::move(text))); }

const Json* arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// An argument of one JSON type: missing and wrong-typed values name the key and the command.
template <typename T>
std::expected<T, std::string> typed_arg(const std::string& cmd, const Json& args, const char* key,
                                        bool (Json::*is)() const noexcept, const char* expected) {
  const Json* v = arg(args, key);
  if (!v) return std::unexpected("command " + cmd + " is missing required key \"" + key + "\"");
  if (!(v->*is)())
    return std::unexpected("invalid value of key \"" + std::string(key) + "\" for command " + cmd +
                           ": expected " + expected + ", got " + v->type_name());
  return v->get<T>();
}

std::expected<std::string, std::string> text_arg(const std::string& cmd, const Json& args,
                                                 const char* key) {
  return typed_arg<std::string>(cmd, args, key, &Json::is_string, "a string");
}

std::expected<int64_t, std::string> int_arg(const std::string& cmd, const Json& args,
                                            const char* key) {
  return typed_arg<int64_t>(cmd, args, key, &Json::is_number_integer, "an integer");
}

// The window a window command acts on: its "label" argument, else the calling window.
std::string target_label(const Json& args, const RequestSource& source) {
  const Json* v = arg(args, "label");
  return v && v->is_string() ? v->get<std::string>() : source.window_label;
}

// One facility command as its handler sees it.
struct FacilityCall {
  const BridgeServices& s;
  const RequestSource& source;
  const std::string& cmd;
  const Json& args;
};

// nullopt: not served here after all (what it needs is missing); the request goes on to the
// facility handlers.
using Served = std::optional<CommandResult>;
using FacilityRun = Served (*)(const FacilityCall&);

// An event's standing payload (AppRuntime::set_standing) reaches a new subscription once it
// stands. The page takes events only for a subscription whose listen request has been
// answered, and the webview hands it that answer apart from the scripts that carry events, so
// the shell cannot tell when that is: the payload goes to the one new handler a few times over
// the next seconds, each time only while it still stands (a newer event has not replaced it)
// and the handler still listens. The page takes a repeat of the same payload as it comes.
void deliver_standing(const BridgeServices& s, const std::string& event, int64_t handler) {
  if (!s.deliver || !s.app->standing(event)) return;
  for (int ms : {0, 100, 500, 2000, 5000}) {
    (void)s.app->run_on_main_thread_after(
        std::chrono::milliseconds(ms),
        [rt = s.app.weak(), deliver = s.deliver, listeners = s.listeners, event, handler] {
          auto live = rt.lock();
          if (!live) return;
          auto now = listeners->handlers(event);
          if (std::find(now.begin(), now.end(), handler) == now.end()) return;
          if (auto p = live->standing(event)) deliver(event, *p, handler);
        });
  }
}

Served event_listen(const FacilityCall& c) {
  auto event = text_arg(c.cmd, c.args, "event");
  if (!event) return fail(event.error());
  auto handler = int_arg(c.cmd, c.args, "handler");
  if (!handler) return fail(handler.error());
  uint64_t id = c.s.listeners->listen(*event, *handler);
  deliver_standing(c.s, *event, *handler);
  return Json(id);
}

Served event_unlisten(const FacilityCall& c) {
  auto event = text_arg(c.cmd, c.args, "event");
  if (!event) return fail(event.error());
  auto id = int_arg(c.cmd, c.args, "eventId");
  if (!id) return fail(id.error());
  c.s.listeners->unlisten(*event, static_cast<uint64_t>(*id));
  return Json(nullptr);
}

Served event_emit(const FacilityCall& c) {
  auto event = text_arg(c.cmd, c.args, "event");
  if (!event) return fail(event.error());
  const Json* payload = arg(c.args, "payload");
  (void)c.s.app->emit(*event, payload ? *payload : Json(nullptr));
  return Json(nullptr);
}

Served app_version(const FacilityCall& c) {
  const AppContext* ctx = c.s.context;
  if (!ctx) return std::nullopt;
  return Json(ctx->configuration.version.value_or(ctx->package.version.to_string()));
}

Served app_name(const FacilityCall& c) {
  const AppContext* ctx = c.s.context;
  if (!ctx) return std::nullopt;
  return Json(ctx->configuration.product_name.value_or(ctx->package.name));
}

Served app_identifier(const FacilityCall& c) {
  if (!c.s.context) return std::nullopt;
  return Json(c.s.context->configuration.identifier);
}

Served app_runtime_version(const FacilityCall& c) {
  if (c.s.runtime_version.empty()) return std::nullopt;
  return Json(c.s.runtime_version);
}

Served deep_link_get_current(const FacilityCall& c) {
  auto links = c.s.app->deep_link_get_current();
  if (!links) return fail(links.error());
  return *links ? Json(**links) : Json(nullptr);
}

Served process_restart(const FacilityCall& c) {
  if (!c.s.restart) return fail("process restart is not available");
  return fail(c.s.restart());  // returns only when the new copy could not be started
}

Served opener_open_url(const FacilityCall& c) {
  auto url = text_arg(c.cmd, c.args, "url");
  if (!url) return fail(url.error());
  if (!c.s.context || !c.s.context->access_control.opener_allows(*url))
    return fail("Not allowed to open url " + *url);
  auto r = c.s.app->open_url(*url);
  if (!r) return fail(r.error());
  return Json(nullptr);
}

template <VoidResult (Window::*op)()>
Served window_op(const FacilityCall& c) {
  const std::string label = target_label(c.args, c.source);
  auto w = c.s.app->window(label);
  if (!w) return fail("window not found: " + label);
  auto r = ((*w).*op)();
  if (!r) return fail(r.error());
  return Json(nullptr);
}

Served window_close(const FacilityCall& c) {
  if (!c.s.close_window) return fail("window close is not available");
  auto r = c.s.close_window(target_label(c.args, c.source));
  if (!r) return fail(r.error());
  return Json(nullptr);
}

// The shell's own facility commands.
constexpr CommandEntry<FacilityRun> kFacilityCommands[] = {
    {"plugin:event|listen", event_listen},
    {"plugin:event|unlisten", event_unlisten},
    {"plugin:event|emit", event_emit},
    {"plugin:app|version", app_version},
    {"plugin:app|name", app_name},
    {"plugin:app|identifier", app_identifier},
    {"plugin:app|runtime_version", app_runtime_version},
    {"plugin:deep-link|get_current", deep_link_get_current},
    {"plugin:process|restart", process_restart},
    {"plugin:opener|open_url", opener_open_url},
    {"plugin:window|show", window_op<&Window::show>},
    {"plugin:window|hide", window_op<&Window::hide>},
    {"plugin:window|set_focus", window_op<&Window::set_focus>},
    {"plugin:window|close", window_close},
};

}  // namespace

void handle_page_message(const BridgeServices& s, const RequestSource& source, const Json& message,
                         CommandResponder respond) {
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    respond(fail("malformed request"));
    return;
  }
  std::string cmd = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();

  // Only the program's own pages (which alone hold this run's token) reach any command.
  bool own = source.token_ok && is_own_content(source.page_url);
  if (!own) {
    respond(fail("Command " + cmd + " not allowed by ACL"));
    return;
  }

  if (cmd.starts_with("plugin:")) {
    if (!s.context) {
      respond(fail("Command " + cmd + " not allowed by ACL"));
      return;
    }
    auto allowed =
        s.context->access_control.authorize(cmd, source.window_label, CommandOrigin::local());
    if (!allowed) {
      respond(fail(allowed.error()));
      return;
    }
    if (const FacilityRun* run = find_command(kFacilityCommands, cmd)) {
      if (auto r = (*run)(FacilityCall{s, source, cmd, args})) {
        respond(std::move(*r));
        return;
      }
    }
    for (const auto& h : s.facility_handlers) {
      // A handler that takes the request answers it; `respond` moves with the request.
      if (h(CommandRequest{cmd, args, s.app, respond})) return;
    }
    respond(fail(command_not_found(cmd)));
    return;
  }

  if (s.commands && s.commands(CommandRequest{cmd, std::move(args), s.app, respond})) return;
  respond(fail(command_not_found(cmd)));
}

Json reply_envelope(const CommandResult& result) {
  if (result) return Json{{"ok", true}, {"value", *result}};
  return Json{{"ok", false}, {"error", result.error()}};
}

std::string emit_script(const std::string& event, const Json& payload,
                        const std::vector<int64_t>& handlers) {
  return "window.__QM__&&window.__QM__.__emit(" + dump_json(Json(event)) + "," +
         dump_json(payload) + "," + dump_json(Json(handlers)) + ");";
}

std::string make_bridge_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t.push_back(hex[rd() & 15]);
  return t;
}

// src/shell/bridge.js, embedded by the build (NUL-terminated).
extern const unsigned char kBridgeJs[];

std::string bridge_script(const std::string& token) {
  static constexpr std::string_view kPlaceholder = "__QM_BRIDGE_TOKEN__";
  std::string js(reinterpret_cast<const char*>(kBridgeJs));
  if (auto at = js.find(kPlaceholder); at != std::string::npos)
    js.replace(at, kPlaceholder.size(), dump_json(Json(token)));
  return js;
}

}  // namespace qm::shell
