#pragma once
// Sign-in links ("quillmote:…?token=…" or "?error=…") and the hand-over of a second launch.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.h"

namespace qm {

// The decoded value of the first `key=` parameter of the link's query (everything after the
// first '?', fragment included), or none. '+' stays '+'; invalid UTF-8 becomes U+FFFD.
std::optional<std::string> query_param(std::string_view link, std::string_view key);

// How long after the window's sign-in button a sign-in link's token is still taken.
inline constexpr std::chrono::minutes kSignInTimeLimit{10};

// A sign-in that this program started (open_login) and no link has ended yet. Any page, mail
// or program can hand us a link of our scheme; only a sign-in started here may set the
// session. Kept in memory only, as managed state of the running program.
class PendingSignIn {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  explicit PendingSignIn(Now now = Clock::now) : now_(std::move(now)) {}
  // Pending from now for kSignInTimeLimit (a new start replaces an earlier one).
  void begin();
  // Ends it. True when one was pending and its time had not passed.
  bool end();

 private:
  std::mutex mu_;
  Now now_;
  std::optional<Clock::time_point> until_;
};

// The program's pending sign-in, made on first use.
std::shared_ptr<PendingSignIn> pending_sign_in(const AppHandle& app);

// Codes of our own in "auth-error", beside the service's sign-in error codes.
inline constexpr const char* kSignInNotStarted = "signin_not_started";
inline constexpr const char* kKeyringUnavailable = "keyring_unavailable";
inline constexpr const char* kKeyringLocked = "keyring_locked";
inline constexpr const char* kTokenStoreFailed = "token_store_failed";

// A token link ends the pending sign-in; its token is stored ("auth" event) only when a
// sign-in was pending and the store takes it. Otherwise, and for an error link, the window
// shows "auth-error" with the code. The window comes forward for every token or error link.
void handle_auth_urls(const AppHandle& app, const std::vector<std::string>& links);

// Listener of "deep-link://new-url": the payload is a JSON array of absolute URLs.
void on_deep_link_event(const AppHandle& app, const std::string& payload_json);

// A second launch handed over its argument list (program path first) and working folder.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& cwd);

}  // namespace qm
