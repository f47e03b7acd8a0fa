// The HTTP client on libcurl. Each request gets its own easy handle, driven by a multi
// handle of its own so that the two time-outs (until the head, then for the body) can be
// enforced exactly: curl's own CURLOPT_TIMEOUT covers the whole transfer only.
#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/http.h"
#include "platform/url.h"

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
    char* text = nullptr;
    if (curl_url_get(h, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string s(text);
    curl_free(text);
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

// One exchange of a request: one URL, a fresh handle, its answer as it arrives and how it
// ended.
struct Exchange {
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
  std::vector<int> sockets;  // open connection sockets of the leg
};

// The end of a head that is not informational: a redirect, or the final response.
bool finish_head(Exchange* exchange) {
  if (is_followed_redirect(exchange->pending_status) && !exchange->pending_location.empty()) {
    exchange->redirect = true;
    exchange->location = exchange->pending_location;
    return false;  // stops the transfer: a redirect's body is never read
  }
  exchange->head_done = true;
  exchange->resp.status = exchange->pending_status;
  exchange->body_deadline = Clock::now() + exchange->req->body_timeout;
  long status = exchange->pending_status;
  bool bodyless = *exchange->method == "HEAD" || status == 204 || status == 304;
  if (!bodyless)
    for (const auto& [name, value] : exchange->resp.headers)
      if (ieq(name, "content-length"))
        if (auto n = parse_length(value); n && *n > exchange->limit) {
          exchange->over_limit = true;
          return false;
        }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Bounded, so that a head cannot grow the header list without end.
  exchange->head_bytes += line.size();
  if (exchange->head_bytes > limits::kResponseHead) {
    exchange->head_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx): forget the previous one.
    exchange->resp.headers.clear();
    exchange->pending_location.clear();
    auto sp = line.find(' ');
    exchange->pending_status = sp == std::string_view::npos ? 0 : std::atol(line.data() + sp + 1);
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    bool informational = exchange->pending_status >= 100 && exchange->pending_status < 200;
    if (!informational && !exchange->head_done && !finish_head(exchange)) return 0;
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
      if (ieq(name, "location")) exchange->pending_location = std::string(value);
      exchange->resp.headers.emplace_back(std::string(name), std::string(value));
    } catch (const std::bad_alloc&) {
      exchange->out_of_memory = true;
      return 0;
    }
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const Request& req = *exchange->req;
  size_t len = size * n;
  exchange->received += len;
  if (exchange->received > exchange->limit) {
    exchange->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (req.on_chunk) {
    curl_off_t total = -1;
    curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    std::optional<uint64_t> announced;
    if (total >= 0) announced = static_cast<uint64_t>(total);
    if (!req.on_chunk(len, announced)) {
      exchange->aborted_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (req.body_sink) {
    if (!req.body_sink(std::string_view(data, len))) {
      exchange->aborted_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  try {
    exchange->resp.body.append(data, len);
  } catch (const std::bad_alloc&) {
    exchange->out_of_memory = true;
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

// When the response head must have arrived. Without a pace: a fixed time after the request
// began, for all its legs together. With one: while a leg sends, the peer must take the pace's
// bytes in every window of its time (counted from the leg's start), and the head time starts
// once the peer has acknowledged the whole body.
class HeadClock {
 public:
  explicit HeadClock(const Request& req) : req_(req), deadline_(Clock::now() + req.head_timeout) {}

  void start_leg(uint64_t body_size) {
    if (!req_.min_send_pace) return;
    body_size_ = body_size;
    sending_ = true;
    taken_ = 0;
    marks_.assign(1, Mark{Clock::now(), 0});
    deadline_ = marks_.front().at + req_.min_send_pace->window;
  }

  // After each turn of the transfer: how much of the body curl has handed to the connection,
  // and how many bytes the connection still holds that the peer has not acknowledged.
  void observe(bool connected, uint64_t uploaded, uint64_t unacknowledged) {
    if (!sending_ || !connected) return;
    auto now = Clock::now();
    if (uploaded >= body_size_ && unacknowledged == 0) {
      sending_ = false;
      deadline_ = now + req_.head_timeout;
      return;
    }
    taken_ = std::max(taken_, uploaded - std::min(uploaded, unacknowledged));
    const auto& pace = *req_.min_send_pace;
    // A mark at most every kMarkStep keeps the list short; a mark later than the bytes it
    // counts only makes the bound more lenient.
    if (taken_ > marks_.back().taken && now - marks_.back().at >= kMarkStep)
      marks_.push_back(Mark{now, taken_});
    // The front mark is the latest one at or before the window's start.
    while (marks_.size() > 1 && marks_[1].at <= now - pace.window) marks_.pop_front();
    // The request ends one window after the first mark from which the peer has taken less
    // than the pace's bytes, should it take nothing more.
    deadline_ = now + pace.window;
    for (const Mark& m : marks_)
      if (m.taken + pace.bytes > taken_) {
        deadline_ = m.at + pace.window;
        break;
      }
  }

  Clock::time_point deadline() const { return deadline_; }
  std::string timeout_detail() const {
    if (!sending_) return "time-out before the response head";
    return "the peer took fewer than " + std::to_string(req_.min_send_pace->bytes) +
           " bytes of the request in " + std::to_string(req_.min_send_pace->window.count()) + " ms";
  }

 private:
  static constexpr std::chrono::milliseconds kMarkStep{250};
  struct Mark {
    Clock::time_point at;
    uint64_t taken;  // bytes the peer had acknowledged by then
  };
  const Request& req_;
  Clock::time_point deadline_;
  bool sending_ = false;
  uint64_t body_size_ = 0;
  uint64_t taken_ = 0;
  std::deque<Mark> marks_;
};

using HeaderLines = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The header lines of a leg: the caller's, Accept unless given, and nothing that curl would
// add on its own.
HeaderLines header_lines(const LegRequest& outgoing) {
  curl_slist* lines = nullptr;
  auto add = [&](const std::string& line) { lines = curl_slist_append(lines, line.c_str()); };
  bool has_accept = false, has_type = false;
  for (const auto& [name, value] : outgoing.headers) {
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
  return HeaderLines(lines, curl_slist_free_all);
}

// curl's sockets for the leg, so that their send queues can be looked at while it sends.
int on_socket_made(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Exchange*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t fd) {
  std::erase(static_cast<Exchange*>(user)->sockets, fd);
  return ::close(fd);
}

// The handle for one leg: its URL, allowed schemes, callbacks, trust, method and body.
void configure_leg(CURL* easy, const Request& req, const LegRequest& outgoing,
                   const std::string& url, curl_slist* lines, Exchange& exchange,
                   Clock::time_point connect_deadline) {
  auto connect_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - Clock::now());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed in perform()
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_made);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   std::max<long>(1, static_cast<long>(connect_ms.count())));
  // A service on this machine is reached directly: the user's proxy (http_proxy, ALL_PROXY
  // and the like) stands for the way to other machines, and over plain http it would read the
  // request's credentials. Every other address keeps the user's proxy settings.
  if (auto leg = parse_url(url); leg && is_loopback_host(*leg))
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (!req.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (outgoing.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (outgoing.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (outgoing.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, outgoing.method.c_str());
  }
  if (outgoing.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(outgoing.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, outgoing.body->data());
  } else if (outgoing.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
}

// How far the body has gone: handed to the connections by curl, and still unacknowledged in
// their send queues.
void observe_sending(CURL* easy, const Exchange& exchange, HeadClock& clock) {
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  uint64_t unacknowledged = 0;
  bool connected = false;
  for (int fd : exchange.sockets) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) continue;
    connected = true;
    unacknowledged += static_cast<uint64_t>(std::max(0, queued));
  }
  clock.observe(connected, static_cast<uint64_t>(std::max<curl_off_t>(0, uploaded)),
                unacknowledged);
}

// Runs the transfer until it ends or its deadline passes: the head clock's until the head has
// arrived, then the body's.
LegOutcome drive_transfer(CURLM* multi, CURL* easy, Exchange& exchange, HeadClock& clock) {
  LegOutcome outcome;
  int running = 1;
  while (true) {
    curl_multi_perform(multi, &running);
    if (!running) break;
    if (!exchange.head_done) observe_sending(easy, exchange, clock);
    auto now = Clock::now();
    auto deadline = exchange.head_done ? exchange.body_deadline : clock.deadline();
    if (now >= deadline) {
      outcome.timed_out = true;
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, 1000)), nullptr);
  }
  if (outcome.timed_out) {
    outcome.rc = CURLE_OPERATION_TIMEDOUT;
    outcome.detail =
        exchange.head_done ? "time-out while reading the body" : clock.timeout_detail();
    return outcome;
  }
  int msgs = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &msgs))
    if (msg->msg == CURLMSG_DONE) outcome.rc = msg->data.result;
  if (outcome.rc != CURLE_OK) outcome.detail = curl_easy_strerror(outcome.rc);
  return outcome;
}

LegOutcome run_leg(const Request& req, const LegRequest& outgoing, const std::string& url,
                   HeadClock& clock, Exchange& exchange) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) return LegOutcome{CURLE_FAILED_INIT, false, "no handle"};
  exchange.req = &req;
  exchange.method = &outgoing.method;
  exchange.easy = easy.get();
  exchange.limit = *req.max_body;

  clock.start_leg(outgoing.body ? outgoing.body->size() : 0);
  HeaderLines lines = header_lines(outgoing);
  configure_leg(easy.get(), req, outgoing, url, lines.get(), exchange, clock.deadline());
  curl_multi_add_handle(multi.get(), easy.get());
  LegOutcome outcome = drive_transfer(multi.get(), easy.get(), exchange, clock);
  curl_multi_remove_handle(multi.get(), easy.get());
  return outcome;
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
  LegRequest outgoing{req.method, req.headers, req.body ? &*req.body : nullptr};
  std::string current = *url;
  HeadClock clock(req);
  for (int hops = 0;; ++hops) {
    Exchange exchange;
    LegOutcome outcome = run_leg(req, outgoing, current, clock, exchange);

    if (exchange.redirect) {
      if (hops >= req.max_redirects)
        return std::unexpected(make_error(Error::Kind::Redirect, current, "too many redirects"));
      // The Location is read against the URL that answered it.
      CurlUrl next;
      curl_url_set(next.h, CURLUPART_URL, current.c_str(), 0);
      if (curl_url_set(next.h, CURLUPART_URL, exchange.location.c_str(),
                       CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::unexpected(make_error(Error::Kind::Redirect, current, "bad Location"));
      auto target = next.get(CURLUPART_URL);
      auto next_scheme = next.get(CURLUPART_SCHEME).value_or("");
      if (!target || (next_scheme != "http" && next_scheme != "https") ||
          next.get(CURLUPART_HOST).value_or("").empty())
        return std::unexpected(
            make_error(Error::Kind::Redirect, current, "redirect to an unusable URL"));
      if (req.https_only && next_scheme != "https")
        return std::unexpected(make_error(Error::Kind::Insecure, *target));
      if (exchange.pending_status == 301 || exchange.pending_status == 302 ||
          exchange.pending_status == 303) {
        if (outgoing.method != "GET" && outgoing.method != "HEAD") outgoing.method = "GET";
        outgoing.body = nullptr;
        std::erase_if(outgoing.headers, [](const auto& h) { return is_body_header(h.first); });
      }
      if (next.origin() != first_origin)
        std::erase_if(outgoing.headers,
                      [](const auto& h) { return is_credential_header(h.first); });
      current = std::move(*target);
      continue;
    }

    if (exchange.over_limit)
      return std::unexpected(
          make_error(Error::Kind::Body, current,
                     "response body over the limit of " + size_text(exchange.limit)));
    if (exchange.out_of_memory)
      return std::unexpected(
          make_error(Error::Kind::Body, current, "not enough memory for the response body"));
    if (!exchange.head_done) {
      std::string detail = exchange.head_too_large ? "response head too large" : outcome.detail;
      return std::unexpected(make_error(Error::Kind::Send, current, std::move(detail)));
    }
    exchange.resp.url = current;
    if (outcome.rc != CURLE_OK) {
      exchange.resp.body.clear();
      exchange.resp.body_error =
          exchange.aborted_by_caller ? std::string("aborted") : outcome.detail;
    }
    return std::move(exchange.resp);
  }
}

}  // namespace qm::http
