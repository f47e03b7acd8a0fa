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
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  long pending_status = 0;
  bool pending_location = false;
  bool head_done = false;
  Clock::time_point body_deadline{};
  bool aborted_by_caller = false;
};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx or a redirect): forget the previous one.
    t->resp.headers.clear();
    t->pending_location = false;
    auto sp = line.find(' ');
    t->pending_status = sp == std::string_view::npos ? 0 : std::atol(line.data() + sp + 1);
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    bool informational = t->pending_status >= 100 && t->pending_status < 200;
    bool redirect =
        t->req->max_redirects > 0 && is_followed_redirect(t->pending_status) && t->pending_location;
    // A redirect that is followed is not the final head; one beyond the limit ends the
    // transfer with an error before any body is read, so it is not final either.
    if (!informational && !redirect && !t->head_done) {
      t->head_done = true;
      t->resp.status = t->pending_status;
      t->body_deadline = Clock::now() + t->req->body_timeout;
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
      value.remove_suffix(1);
    if (ieq(name, "location")) t->pending_location = true;
    t->resp.headers.emplace_back(std::move(name), std::string(value));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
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
  if (t->resp.body.empty()) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    if (total > 0) t->resp.body.reserve(static_cast<size_t>(total));
  }
  t->resp.body.append(data, len);
  return len;
}

std::string effective_url(CURL* easy, const std::string& fallback) {
  char* u = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u && *u) return u;
  return fallback;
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

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) return std::unexpected(make_error(Error::Kind::Builder, *url, "no handle"));
  CURL* e = easy.get();

  Transfer t;
  t.req = &req;
  t.easy = e;

  curl_slist* hdrs = nullptr;
  auto add = [&](const std::string& line) { hdrs = curl_slist_append(hdrs, line.c_str()); };
  bool has_accept = false, has_type = false;
  for (const auto& [name, value] : req.headers) {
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

  curl_easy_setopt(e, CURLOPT_URL, url->c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.head_timeout.count()));
  if (!req.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  curl_multi_add_handle(multi.get(), e);
  const auto head_deadline = Clock::now() + req.head_timeout;
  bool timed_out = false;
  int running = 1;
  while (true) {
    curl_multi_perform(multi.get(), &running);
    if (!running) break;
    auto now = Clock::now();
    auto deadline = t.head_done ? t.body_deadline : head_deadline;
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<long long>(wait, 1000)),
                    nullptr);
  }

  CURLcode rc = CURLE_OK;
  std::string detail;
  if (timed_out) {
    rc = CURLE_OPERATION_TIMEDOUT;
    detail = t.head_done ? "time-out while reading the body" : "time-out before the response head";
  } else {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    if (rc != CURLE_OK) detail = curl_easy_strerror(rc);
  }
  std::string final_url = effective_url(e, *url);
  curl_multi_remove_handle(multi.get(), e);

  if (rc == CURLE_OK && !t.head_done) {
    // The transfer ended on a head that looked like a redirect (no further hop taken).
    t.head_done = true;
    t.resp.status = t.pending_status;
  }
  if (!t.head_done) {
    bool at_redirect = is_followed_redirect(t.pending_status) && t.pending_location;
    if (rc == CURLE_TOO_MANY_REDIRECTS || (rc == CURLE_UNSUPPORTED_PROTOCOL && at_redirect))
      return std::unexpected(make_error(Error::Kind::Redirect, final_url, detail));
    return std::unexpected(make_error(Error::Kind::Send, final_url, detail));
  }
  t.resp.url = final_url;
  if (rc != CURLE_OK) {
    t.resp.body.clear();
    t.resp.body_error = t.aborted_by_caller ? std::string("aborted") : detail;
  }
  return std::move(t.resp);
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
