#include "lib/deep_links.h"

#include <algorithm>

#include "lib/status.h"
#include "lib/token_store.h"
#include "platform/url.h"

namespace qm {

namespace {
constexpr const char* kNewUrlEvent = "deep-link://new-url";
}  // namespace

std::optional<std::string> query_param(std::string_view link, std::string_view key) {
  size_t q = link.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = link.substr(q + 1);
  std::string prefix = std::string(key) + "=";
  for (size_t start = 0;;) {
    size_t amp = query.find('&', start);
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
      // A token that cannot be stored is dropped without a word: nothing to announce.
      if (write_token(app, *token)) {
        (void)app->emit("auth", Json(*token));
        show_main_window(app);
      }
    } else if (auto error = query_param(link, "error")) {
      (void)app->emit("auth-error", Json(*error));
      show_main_window(app);
    }
  }
}

void on_deep_link_event(const AppHandle& app, const std::string& payload_json) {
  Json payload = Json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_array()) return;  // also the "discarded" value of text that is not JSON
  std::vector<std::string> links;
  links.reserve(payload.size());
  for (const Json& el : payload) {
    if (!el.is_string()) return;
    auto url = parse_url(el.get_ref<const std::string&>());
    if (!url) return;
    links.push_back(url->href());
  }
  handle_auth_urls(app, links);
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& /*cwd*/) {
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
  show_main_window(app);
}

}  // namespace qm
