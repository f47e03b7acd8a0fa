/*
 * Maps command names to handlers. dispatch_command looks the name up in kCommands, runs the
 * handler on the request and passes the result to the request's respond callback when one is set.
 * Handlers check their arguments with find_arg and take_text, and reach AppState through
 * take_state. They turn std::expected results into CommandResult: an error becomes a JSON string,
 * and a success with no value becomes null. An unknown name returns false, leaving the reply to
 * the caller, for instance with command_not_found's text.
 */
#include "lib/commands.h"

#include <memory>
#include <optional>
#include <string_view>

#include "lib/app_state.h"
#include "lib/deep_links.h"
#include "lib/flow.h"
#include "lib/recording.h"
#include "lib/records.h"
#include "lib/service_client.h"
#include "lib/settings.h"
#include "lib/token_store.h"

namespace qm {

namespace {

// The reader's complaint without nlohmann's "[json.exception...] " prefix.
std::string reader_complaint(const std::exception& e) {
  // The prefix is cut only when the message starts with "[json.exception"; everything up to and
  // including the first "] " is removed. Any other message is kept whole.
  std::string_view w = e.what();
  if (auto p = w.find("] "); p != std::string_view::npos && w.starts_with("[json.exception"))
    w.remove_prefix(p + 2);
  return std::string(w);
}

std::string missing_key(const std::string& cmd, const char* key) {
  return "command " + cmd + " is missing required key \"" + key + "\"";
}

std::string bad_key(const std::string& cmd, const char* key, const std::string& why) {
  return "invalid value of key \"" + std::string(key) + "\" for command " + cmd + ": " + why;
}

const Json* find_arg(const CommandRequest& req, const char* key) {
  // Arguments that are not an object, such as null or an array, count as having no keys, so every
  // required key is reported missing.
  if (!req.args.is_object()) return nullptr;
  auto it = req.args.find(key);
  return it == req.args.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> take_text(const CommandRequest& req, const char* key) {
  const Json* v = find_arg(req, key);
  if (!v) return std::unexpected(missing_key(req.cmd, key));
  try {
    // A value that is not a string, such as a number, makes get throw. The reader's complaint
    // becomes part of bad_key's text.
    return v->get<std::string>();
  } catch (const std::exception& e) {
    return std::unexpected(bad_key(req.cmd, key, reader_complaint(e)));
  }
}

// "body": missing and null are both none; anything else (false, 0, "") is taken unchanged.
std::optional<Json> take_body(const CommandRequest& req) {
  const Json* v = find_arg(req, "body");
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

std::expected<std::shared_ptr<AppState>, std::string> take_state(const CommandRequest& req) {
  // A null result means no AppState was managed on the runtime. The error names the missing
  // parameter and its type.
  auto s = req.app->state<AppState>();
  if (!s)
    return std::unexpected("state not managed for command " + req.cmd +
                           ": parameter \"state\" (AppState)");
  return s;
}

// Errors reach the caller as a JSON string value.
CommandResult fail(std::string text) { return std::unexpected(Json(std::move(text))); }

template <typename T>
CommandResult from(std::expected<T, std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return Json(std::move(*r));
}
// Success with no value answers JSON null.
CommandResult from(std::expected<void, std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return Json(nullptr);
}

// ---- the commands -------------------------------------------------------------------------

CommandResult cmd_start_recording(const CommandRequest& req) {
  auto state = take_state(req);
  if (!state) return fail(state.error());
  // The reply is null whatever start_recording does; only a missing AppState fails this command.
  start_recording(req.app, **state);
  return Json(nullptr);
}

CommandResult cmd_cancel_recording(const CommandRequest& req) {
  auto state = take_state(req);
  if (!state) return fail(state.error());
  cancel_recording(req.app, **state);
  return Json(nullptr);
}

CommandResult cmd_stop_and_transcribe(const CommandRequest& req) {
  auto state = take_state(req);
  if (!state) return fail(state.error());
  auto r = stop_and_transcribe(req.app, **state);
  if (!r) return fail(std::move(r.error()));
  // The record's own writer keeps the service's key order and number forms.
  return Json::parse(transcribe_response_to_json(*r));
}

CommandResult cmd_is_recording(const CommandRequest& req) {
  auto state = take_state(req);
  if (!state) return fail(state.error());
  // The answer is also false when the shared recording flag is a null pointer.
  return Json((*state)->recording && (*state)->recording->load());
}

CommandResult cmd_get_settings(const CommandRequest& req) {
  return settings_to_json(load_settings(req.app));
}

CommandResult cmd_set_settings(const CommandRequest& req) {
  const Json* v = find_arg(req, "settings");
  if (!v) return fail(missing_key(req.cmd, "settings"));
  auto s = settings_from_json(*v);
  if (!s) return fail(bad_key(req.cmd, "settings", s.error()));
  return from(save_settings(req.app, *s));
}

CommandResult cmd_open_login(const CommandRequest& req) {
  // Read anew on every call: a changed "apiBaseUrl" applies at once.
  std::string base = load_settings(req.app).apiBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto opened = req.app->open_url(base + "/auth/google/start");
  // Only now will a sign-in link's token be taken, and for a bounded time.
  if (opened) pending_sign_in(req.app)->begin();
  return from(opened);
}

CommandResult cmd_get_token(const CommandRequest& req) {
  // A missing token answers null rather than an error.
  auto t = read_token(req.app);
  return t ? Json(*t) : Json(nullptr);
}

CommandResult cmd_set_token(const CommandRequest& req) {
  auto token = take_text(req, "token");
  if (!token) return fail(token.error());
  return from(write_token(req.app, *token));
}

CommandResult cmd_clear_token(const CommandRequest& req) { return from(remove_token(req.app)); }

CommandResult cmd_api_get(const CommandRequest& req) {
  auto path = take_text(req, "path");
  if (!path) return fail(path.error());
  // GET never sends a body, while POST passes "body" as take_body found it.
  return from(api_request(req.app, "GET", *path, std::nullopt));
}

CommandResult cmd_api_post(const CommandRequest& req) {
  auto path = take_text(req, "path");
  if (!path) return fail(path.error());
  return from(api_request(req.app, "POST", *path, take_body(req)));
}

using CommandRun = CommandResult (*)(const CommandRequest&);

// command_names lists the commands in this order; the dispatcher finds a handler by its name.
constexpr CommandEntry<CommandRun> kCommands[] = {
    {"start_recording", cmd_start_recording},
    {"stop_and_transcribe", cmd_stop_and_transcribe},
    {"cancel_recording", cmd_cancel_recording},
    {"is_recording", cmd_is_recording},
    {"get_settings", cmd_get_settings},
    {"set_settings", cmd_set_settings},
    {"get_token", cmd_get_token},
    {"set_token", cmd_set_token},
    {"clear_token", cmd_clear_token},
    {"open_login", cmd_open_login},
    {"api_get", cmd_api_get},
    {"api_post", cmd_api_post},
};

}  // namespace

bool dispatch_command(CommandRequest req) {
  const CommandRun* run = find_command(kCommands, req.cmd);
  // Returning false leaves respond uncalled.
  if (!run) return false;
  CommandResult r = (*run)(req);
  // Without respond, the handler still runs for its effects and its result is dropped.
  if (req.respond) req.respond(std::move(r));
  return true;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& c : kCommands) names.emplace_back(c.name);
  return names;
}

std::string command_not_found(const std::string& cmd) { return "command " + cmd + " not found"; }

}  // namespace qm
