#include "lib/deep_links.h"

#include <algorithm>
#include <iostream>

#include "lib/status.h"
#include "lib/token_store.h"
#include "platform/url.h"

namespace qm {

namespace {

// A second launch emits its link on this event, so it takes the same path as any other deep link.
constexpr const char* kNewUrlEvent = "deep-link://new-url";

// The window is brought forward after every error code, so the page can show it.
void announce_error(const AppHandle& app, const std::string& code) {
  (void)app->emit("auth-error", Json(code));
  show_main_window(app);
}

const char* code_of(ProtectFailure kind) {
  switch (kind) {
    case ProtectFailure::Unavailable:
      return kKeyringUnavailable;
    case ProtectFailure::Locked:
      return kKeyringLocked;
    case ProtectFailure::Other:
      break;
  }
  // ProtectFailure::Other and any unlisted value end up here.
  return kTokenStoreFailed;
}

}  // namespace

void PendingSignIn::begin() {
  std::lock_guard lk(mu_);
  // A second begin replaces the deadline: begun at t and again at t+5 min, the link is taken until
  // t+15 min.
  until_ = now_() + kSignInTimeLimit;
}

bool PendingSignIn::end() {
  std::lock_guard lk(mu_);
  // The comparison is strict, so a link arriving exactly at the deadline counts as late. The reset
  // makes a second token link after the first one answer false, which surfaces as
  // signin_not_started.
  bool live = until_ && now_() < *until_;
  until_.reset();
  return live;
}

std::shared_ptr<PendingSignIn> pending_sign_in(const AppHandle& app) {
  if (auto p = app->state<PendingSignIn>()) return p;
  // If another thread managed one meanwhile, that value stays, so reading the state again gives
  // every caller the same object.
  app->manage(std::make_shared<PendingSignIn>());  // a value managed meanwhile stays
  return app->state<PendingSignIn>();
}

std::optional<std::string> query_param(std::string_view link, std::string_view key) {
  size_t q = link.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = link.substr(q + 1);
  std::string prefix = std::string(key) + "=";
  // Example: a query of "a=1&token=ab%20c" skips "a=1", moves past '&', matches "token=" and
  // yields "ab c". A parameter of just "token" with no '=' never matches.
  for (size_t start = 0;;) {
    size_t amp = query.find('&', start);
    // When no '&' is left, the npos length takes the rest of the query.
    std::string_view param = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (param.starts_with(prefix)) {
      return utf8_replace_invalid(percent_decode(param.substr(prefix.size())));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

void handle_auth_urls(const AppHandle& app, const std::vector<std::string>& links) {
  for (const std::string& link : links) {
    if (auto token = query_param(link, "token")) {
      // The first token link ends the sign-in, whatever becomes of its token.
      if (!pending_sign_in(app)->end()) {
        std::cerr << "sign-in link ignored: no sign-in was started from the window\n";
        announce_error(app, kSignInNotStarted);
        continue;
      }
      // end() has already been called, so a token the store refuses still uses up the pending
      // sign-in.
      if (auto stored = write_token_checked(app, *token); !stored) {
        std::cerr << "sign-in: " << stored.error().message << "\n";
        announce_error(app, code_of(stored.error().kind));
        continue;
      }
      (void)app->emit("auth", Json(*token));
      show_main_window(app);
    } else if (auto error = query_param(link, "error")) {
      // The sign-in started here has ended, though not with a token.
      (void)pending_sign_in(app)->end();
      announce_error(app, *error);
    }
  }
}

void on_deep_link_event(const AppHandle& app, const std::string& payload_json) {
  Json payload = Json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_array()) return;  // also the "discarded" value of text that is not JSON
  std::vector<std::string> links;
  links.reserve(payload.size());
  for (const Json& el : payload) {
    // A single non-string or unparsable element drops the whole payload, and none of its links are
    // handled.
    if (!el.is_string()) return;
    auto url = parse_url(el.get_ref<const std::string&>());
    if (!url) return;
    links.push_back(url->href());
  }
  handle_auth_urls(app, links);
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& /*cwd*/) {
  // Only a launch with exactly one argument after the program path can carry a link.
  if (argv.size() == 2) {
    auto url = parse_url(argv[1]);
    if (url) {
      auto schemes = app->deep_link_schemes();
      if (std::find(schemes.begin(), schemes.end(), url->scheme()) != schemes.end()) {
        std::string href = url->href();
        app->deep_link_set_current({href});
        (void)app->emit(kNewUrlEvent, Json::array({href}));
      }
    }
  }
  // Every second launch raises the window, with or without a link.
  show_main_window(app);
}

}  // namespace qm
