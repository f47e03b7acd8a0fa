#pragma once
// The page bridge, the part that needs no toolkit: the script the shell injects into its own
// pages, the handling of one request of the page ({id, cmd, args}) with the access check of
// the facility commands, the page's event listeners and the script that delivers an event.
// docs/bridge.md is the protocol as the page sees it.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "lib/app_handle.h"
#include "lib/commands.h"
#include "shell/app.h"

namespace qm::shell {

// The origin of the program's own pages.
inline constexpr std::string_view kOwnOrigin = "app://localhost";
// True for an address on the program's own origin (app://localhost/...).
bool is_own_content(std::string_view url);

// The page's event listeners: a listener id for each (event, page-side handler id).
class PageListeners {
 public:
  uint64_t listen(const std::string& event, int64_t handler);
  void unlisten(const std::string& event, uint64_t id);
  // The page-side handler ids listening to `event`, in the order they subscribed.
  std::vector<int64_t> handlers(const std::string& event) const;
  // A new page has loaded: the old page's subscriptions are gone with it.
  void clear();

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::pair<std::string, int64_t>> by_id_;
};

// Where a request came from, as the shell saw it.
struct RequestSource {
  std::string window_label;  // the window whose webview sent it
  std::string page_url;      // the address the webview shows
  bool token_ok = false;     // the request carried this run's bridge token
};

// What the facility commands reach besides the application handle.
struct BridgeServices {
  AppHandle app;
  const AppContext* context = nullptr;
  PageListeners* listeners = nullptr;
  CommandHandler commands;  // the program's own commands
  // Closes a window by label (the window facility's "close").
  std::function<VoidResult(const std::string& label)> close_window;
  // The version of the webview runtime the shell runs on ("plugin:app|runtime_version").
  std::string runtime_version;
  // Restarts the program; returns only when that failed, with the reason.
  std::function<std::string()> restart;
  // Hands one event to one page-side handler (main thread).
  std::function<void(const std::string& event, const Json& payload, int64_t handler)> deliver;
  // Facility commands served elsewhere (the updater): same contract as CommandHandler, with
  // the full "plugin:..." name; may answer later, from any thread.
  std::vector<CommandHandler> facility_handlers;
};

// Handles one message that the page posted. Every path answers through `respond` exactly
// once (possibly later, for a facility that works in the background).
void handle_page_message(const BridgeServices& services, const RequestSource& source,
                         const Json& message, CommandResponder respond);

// The script injected at document start into the program's own pages; `token` is this
// run's bridge token, which every request carries.
std::string bridge_script(const std::string& token);

// The script that hands one event to the page's listeners.
std::string emit_script(const std::string& event, const Json& payload,
                        const std::vector<int64_t>& handlers);

// The reply the bridge script turns into a resolved or rejected promise.
Json reply_envelope(const CommandResult& result);

// A fresh random token (hex).
std::string make_bridge_token();

}  // namespace qm::shell
