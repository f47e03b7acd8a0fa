// The client of the transcription service: the upload of a recording and the generic
// authenticated requests of the page.
#include "lib/service_client.h"

#include <atomic>

#include "lib/settings.h"
#include "lib/token_store.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/multipart.h"
#include "platform/url.h"

namespace qm {
namespace {

using std::chrono::milliseconds;

std::atomic<long long> g_head_ms{0};
std::atomic<long long> g_body_ms{0};

// A recording takes longer to send than any answer to come: over a slow uplink a long
// dictation needs minutes. The upload is bounded by a least pace instead, which a real slow
// uplink keeps (1 Mbit/s sends about 120 KiB a second) and a service that takes a trickle does
// not: 8 KiB a second, measured over every 30 s. The head time starts once the service has
// the whole recording, so an upload takes at most its size at that pace, then 30 s + 30 s.
constexpr http::Request::SendPace kUploadLeastPace{8 * 1024 * 30, milliseconds(30000)};

http::Request base_request(std::string method, std::string url, const std::string& token) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  // The token goes into the header only; the client never logs header values nor puts
  // them into an error text.
  r.headers.emplace_back("Authorization", "Bearer " + token);
  r.max_body = http::limits::kServiceAnswer;
  if (auto ms = g_head_ms.load(); ms > 0) r.head_timeout = milliseconds(ms);
  if (auto ms = g_body_ms.load(); ms > 0) r.body_timeout = milliseconds(ms);
  return r;
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Unicode White_Space, as UTF-8 sequences.
bool starts_with_white_space(std::string_view s, size_t& len) {
  static constexpr std::string_view kSpaces[] = {"\t",           "\n",           "\v",
                                                 "\f",           "\r",           " ",
                                                 "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                 "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
                                                 "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                                 "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                                 "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                 "\xE3\x80\x80"};
  for (auto sp : kSpaces)
    if (s.starts_with(sp)) {
      len = sp.size();
      return true;
    }
  return false;
}

bool only_white_space(std::string_view s) {
  size_t len = 0;
  while (!s.empty()) {
    if (!starts_with_white_space(s, len)) return false;
    s.remove_prefix(len);
  }
  return true;
}

// A body that could not be read counts as empty (the response's body is then empty).
std::expected<http::Response, std::string> send(const http::Request& req) {
  auto resp = http::perform(req);
  if (!resp) return std::unexpected(resp.error().message);
  return std::move(*resp);
}

bool success(long status) { return status >= 200 && status <= 299; }

std::string api_error(const http::Response& r) {
  return "api error " + std::to_string(r.status) + ": " + r.body;
}

}  // namespace

std::expected<std::string, std::string> token_safe_url(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->scheme() != "http") return url;
  if (!is_loopback_host(*parsed)) return std::unexpected(kPlainHttpRefused);
  return parsed->href();
}

void set_service_timeouts_for_tests(milliseconds head, milliseconds body) {
  g_head_ms = head.count();
  g_body_ms = body.count();
}

std::expected<TranscribeResponse, std::string> transcribe(const std::string& base_url,
                                                          const std::string& token,
                                                          const std::string& language,
                                                          const std::string& initial_prompt,
                                                          std::vector<uint8_t> wav) {
  if (token.empty()) return std::unexpected("not signed in");
  auto url = token_safe_url(trim_trailing_slashes(base_url) + "/v1/transcribe");
  if (!url) return std::unexpected(url.error());

  std::vector<http::FormPart> parts;
  parts.push_back({"audio", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                   "recording.wav", "audio/wav"});
  if (!language.empty() && language != "auto") parts.push_back({"language", language, {}, {}});
  if (!only_white_space(initial_prompt))
    parts.push_back({"initial_prompt", initial_prompt, {}, {}});

  auto boundary = http::make_boundary();
  auto req = base_request("POST", std::move(*url), token);
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = http::encode_multipart(parts, boundary);
  req.min_send_pace = kUploadLeastPace;
  parts.clear();
  std::vector<uint8_t>().swap(wav);  // the body holds the only copy now

  auto resp = send(req);
  if (!resp) return std::unexpected(resp.error());
  if (!success(resp->status)) return std::unexpected(api_error(*resp));
  auto parsed = parse_transcribe_response(resp->body);
  if (!parsed)
    return std::unexpected("bad transcribe response: " + parsed.error() + " — body: " + resp->body);
  return std::move(*parsed);
}

std::expected<Json, std::string> api_request(const AppHandle& app, const std::string& method,
                                             const std::string& path,
                                             const std::optional<Json>& body) {
  auto settings = load_settings(app);
  auto token = read_token(app);
  if (!token) return std::unexpected("not signed in");

  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  auto url = token_safe_url(trim_trailing_slashes(settings.apiBaseUrl) + "/" + std::string(rest));
  if (!url) return std::unexpected(url.error());
  auto req = base_request(method, std::move(*url), *token);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::dump(*body);
  }

  auto resp = send(req);
  if (!resp) return std::unexpected(resp.error());
  if (!success(resp->status)) return std::unexpected(api_error(*resp));
  auto value = json::parse(resp->body);
  if (!value) return std::unexpected("bad response: " + value.error() + " — " + resp->body);
  return std::move(*value);
}

}  // namespace qm
