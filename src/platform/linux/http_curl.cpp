// The HTTP client on libcurl. Each request gets its own easy handle, driven by a multi
// handle of its own so that the two time-outs (until the head, then for the body) can be
// enforced exactly: curl's own CURLOPT_TIMEOUT covers the whole transfer only.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>

#include "platform/http.h"

namespace qm::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value may hold any byte but the control characters (tab allowed): a line break
// would end the header and let the value inject headers of its own.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

bool valid_header_name(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

Error make_error(Error::Kind kind, const std::string& url, std::string detail = {}) {
  std::string msg;
  switch (kind) {
    case Error::Kind::Body:
      msg = detail;  // the Body texts say what went wrong themselves
      break;
    case Error::Kind::Insecure:
      msg = "refused an address that is not https";
      break;
    case Error::Kind::Builder:
      msg = "builder error";
      break;
    case Error::Kind::Send:
      msg = "error sending request";
      break;
    case Error::Kind::Redirect:
      msg = "error following redirect";
      break;
  }
  if (!url.empty()) msg += " for url (" + url + ")";
  return Error{kind, std::move(msg), std::move(detail)};
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
  // Scheme, host and port (the scheme's default port when none is written).
  std::string origin() const {
    return get(CURLUPART_SCHEME).value_or("") + "://" + get(CURLUPART_HOST).value_or("") + ":" +
           get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  }
};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string size_text(uint64_t n) {
  if (n >= limits::kMiB && n % limits::kMiB == 0) return std::to_string(n / limits::kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}

std::optional<uint64_t> parse_length(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// One exchange of a request: one URL, a fresh handle, its answer or how it failed.
struct Leg {
  const Request* req = nullptr;
  const std::string* method = nullptr;
  CURL* easy = nullptr;
  uint64_t limit = 0;
  Response resp;
  long pending_status = 0;
  std::string pending_location;
  uint64_t head_bytes = 0;
  bool head_too_large = false;
  bool head_done = false;
  bool redirect = false;  // the final head is a redirect to follow; its body is not read
  std::string location;
  uint64_t received = 0;
  bool over_limit = false;
  bool out_of_memory = false;
  bool aborted_by_caller = false;
  Clock::time_point body_deadline{};
};

// The end of a head that is not informational: a redirect, or the final response.
bool finish_head(Leg* t) {
  if (is_followed_redirect(t->pending_status) && !t->pending_location.empty()) {
    t->redirect = true;
    t->location = t->pending_location;
    return false;  // stops the transfer: a redirect's body is never read
  }
  t->head_done = true;
  t->resp.status = t->pending_status;
  t->body_deadline = Clock::now() + t->req->body_timeout;
  bool bodyless = *t->method == "HEAD" || t->pending_status == 204 || t->pending_status == 304;
  if (!bodyless)
    for (const auto& [name, value] : t->resp.headers)
      if (ieq(name, "content-length"))
        if (auto n = parse_length(value); n && *n > t->limit) {
          t->over_limit = true;
          return false;
        }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Leg*>(user);
  std::string_view line(data, size * n);
  // Bounded, so that a head cannot grow the header list without end.
  t->head_bytes += line.size();
  if (t->head_bytes > limits::kResponseHead) {
    t->head_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx): forget the previous one.
    t->resp.headers.clear();
    t->pending_location.clear();
    auto sp = line.find(' ');
    t->pending_status = sp == std::string_view::npos ? 0 : std::atol(line.data() + sp + 1);
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    bool informational = t->pending_status >= 100 && t->pending_status < 200;
    if (!informational && !t->head_done && !finish_head(t)) return 0;
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
      value.remove_suffix(1);
    try {
      if (ieq(name, "location")) t->pending_location = std::string(value);
      t->resp.headers.emplace_back(std::string(name), std::string(value));
    } catch (const std::bad_alloc&) {
      t->out_of_memory = true;
      return 0;
    }
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Leg*>(user);
  size_t len = size * n;
  t->received += len;
  if (t->received > t->limit) {
    t->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->req->on_chunk) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    std::optional<uint64_t> announced;
    if (total >= 0) announced = static_cast<uint64_t>(total);
    if (!t->req->on_chunk(len, announced)) {
      t->aborted_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->req->body_sink) {
    if (!t->req->body_sink(std::string_view(data, len))) {
      t->aborted_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  try {
    t->resp.body.append(data, len);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// What one leg sends: the method, the headers and the body, as the redirects left them.
struct LegRequest {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;
};

struct LegOutcome {
  CURLcode rc = CURLE_OK;
  bool timed_out = false;
  std::string detail;
};

LegOutcome run_leg(const Request& req, const LegRequest& lr, const std::string& url,
                   Clock::time_point head_deadline, Leg& t) {
  LegOutcome out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) {
    out.rc = CURLE_FAILED_INIT;
    out.detail = "no handle";
    return out;
  }
  CURL* e = easy.get();
  t.req = &req;
  t.method = &lr.method;
  t.easy = e;
  t.limit = *req.max_body;

  curl_slist* hdrs = nullptr;
  auto add = [&](const std::string& line) { hdrs = curl_slist_append(hdrs, line.c_str()); };
  bool has_accept = false, has_type = false;
  for (const auto& [name, value] : lr.headers) {
    if (ieq(name, "accept")) has_accept = true;
    if (ieq(name, "content-type")) has_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) add("Accept: */*");
  // No "Expect: 100-continue": it would hold a large upload back for up to a second.
  add("Expect:");
  // curl would label a body as a form unless told otherwise.
  if (!has_type) add("Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdr_guard(hdrs, curl_slist_free_all);

  const char* protocols = req.https_only ? "https" : "http,https";
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline - Clock::now());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed in perform()
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   std::max<long>(1, static_cast<long>(left.count())));
  if (!req.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (lr.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (lr.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (lr.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, lr.method.c_str());
  }
  if (lr.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(lr.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, lr.body->data());
  } else if (lr.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  curl_multi_add_handle(multi.get(), e);
  int running = 1;
  while (true) {
    curl_multi_perform(multi.get(), &running);
    if (!running) break;
    auto now = Clock::now();
    auto deadline = t.head_done ? t.body_deadline : head_deadline;
    if (now >= deadline) {
      out.timed_out = true;
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<long long>(wait, 1000)),
                    nullptr);
  }
  if (out.timed_out) {
    out.rc = CURLE_OPERATION_TIMEDOUT;
    out.detail =
        t.head_done ? "time-out while reading the body" : "time-out before the response head";
  } else {
    int msgs = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &msgs))
      if (msg->msg == CURLMSG_DONE) out.rc = msg->data.result;
    if (out.rc != CURLE_OK) out.detail = curl_easy_strerror(out.rc);
  }
  curl_multi_remove_handle(multi.get(), e);
  return out;
}

bool is_body_header(std::string_view name) {
  return ieq(name, "content-type") || ieq(name, "content-length") ||
         ieq(name, "content-encoding") || ieq(name, "transfer-encoding");
}

bool is_credential_header(std::string_view name) {
  return ieq(name, "authorization") || ieq(name, "cookie") || ieq(name, "proxy-authorization");
}

}  // namespace

std::expected<Response, Error> perform(const Request& req) {
  global_init();

  // The URL first: one that does not parse gives a bare "builder error".
  CurlUrl parsed;
  if (curl_url_set(parsed.h, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(make_error(Error::Kind::Builder, {}));
  auto url = parsed.get(CURLUPART_URL);
  if (!url) return std::unexpected(make_error(Error::Kind::Builder, {}));

  for (const auto& [name, value] : req.headers)
    if (!valid_header_name(name) || !valid_header_value(value))
      return std::unexpected(make_error(Error::Kind::Builder, {}, "invalid header"));

  auto scheme = parsed.get(CURLUPART_SCHEME).value_or("");
  auto host = parsed.get(CURLUPART_HOST).value_or("");
  if ((scheme != "http" && scheme != "https") || host.empty())
    return std::unexpected(make_error(Error::Kind::Builder, *url, "URL scheme is not allowed"));
  if (req.https_only && scheme != "https")
    return std::unexpected(make_error(Error::Kind::Insecure, *url));
  if (!req.max_body)
    return std::unexpected(make_error(Error::Kind::Builder, *url, "no body limit was set"));

  const std::string first_origin = parsed.origin();
  LegRequest lr{req.method, req.headers, req.body ? &*req.body : nullptr};
  std::string current = *url;
  const auto head_deadline = Clock::now() + req.head_timeout;
  for (int hops = 0;; ++hops) {
    Leg t;
    LegOutcome out = run_leg(req, lr, current, head_deadline, t);

    if (t.redirect) {
      if (hops >= req.max_redirects)
        return std::unexpected(make_error(Error::Kind::Redirect, current, "too many redirects"));
      // The Location is read against the URL that answered it.
      CurlUrl next;
      curl_url_set(next.h, CURLUPART_URL, current.c_str(), 0);
      if (curl_url_set(next.h, CURLUPART_URL, t.location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK)
        return std::unexpected(make_error(Error::Kind::Redirect, current, "bad Location"));
      auto target = next.get(CURLUPART_URL);
      auto next_scheme = next.get(CURLUPART_SCHEME).value_or("");
      if (!target || (next_scheme != "http" && next_scheme != "https") ||
          next.get(CURLUPART_HOST).value_or("").empty())
        return std::unexpected(
            make_error(Error::Kind::Redirect, current, "redirect to an unusable URL"));
      if (req.https_only && next_scheme != "https")
        return std::unexpected(make_error(Error::Kind::Insecure, *target));
      if (t.pending_status == 301 || t.pending_status == 302 || t.pending_status == 303) {
        if (lr.method != "GET" && lr.method != "HEAD") lr.method = "GET";
        lr.body = nullptr;
        std::erase_if(lr.headers, [](const auto& h) { return is_body_header(h.first); });
      }
      if (next.origin() != first_origin)
        std::erase_if(lr.headers, [](const auto& h) { return is_credential_header(h.first); });
      current = std::move(*target);
      continue;
    }

    if (t.over_limit)
      return std::unexpected(make_error(Error::Kind::Body, current,
                                        "response body over the limit of " + size_text(t.limit)));
    if (t.out_of_memory)
      return std::unexpected(
          make_error(Error::Kind::Body, current, "not enough memory for the response body"));
    if (!t.head_done) {
      std::string detail = t.head_too_large ? "response head too large" : out.detail;
      return std::unexpected(make_error(Error::Kind::Send, current, std::move(detail)));
    }
    t.resp.url = current;
    if (out.rc != CURLE_OK) {
      t.resp.body.clear();
      t.resp.body_error = t.aborted_by_caller ? std::string("aborted") : out.detail;
    }
    return std::move(t.resp);
  }
}

std::string make_boundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    if (i) out += '-';
    out += buf;
  }
  return out;
}

namespace {
// Quotes, CR and LF in a name are percent-encoded, as browsers do in form data.
std::string quoted_param(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}
}  // namespace

std::string encode_multipart(const std::vector<FormPart>& parts, const std::string& boundary) {
  size_t size = boundary.size() + 8;
  for (const auto& p : parts) size += p.content.size() + p.name.size() + boundary.size() + 128;
  std::string out;
  out.reserve(size);
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=" + quoted_param(p.name);
    if (p.filename) out += "; filename=" + quoted_param(*p.filename);
    out += "\r\n";
    if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
    out += "\r\n";
    out += p.content;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace qm::http
