// The HTTP client against the local fake service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/http.h"
#include "platform/multipart.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_service_suite.h"
#include "tests/support/slow_reader.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::has_header;
using testing::header_of;

// Fixture from the fake service suite: each test gets `svc`, a running fake service whose received
// requests can be read back and whose next answers are scripted with add_fault.
class HttpClient : public testing::FakeServiceSuite {
 protected:
  // Every test starts from this request: a GET to `path` on the fake service with a bearer token
  // and the service-answer body limit. The tests then change it field by field.
  http::Request get(const std::string& path) {
    http::Request r;
    r.url = svc->base_url() + path;
    r.headers.emplace_back("Authorization", "Bearer test-token");
    r.max_body = http::limits::kServiceAnswer;
    return r;
  }
};

TEST_F(HttpClient, GetSendsAcceptAndNoUserAgentOrBodyHeaders) {
  auto resp = http::perform(get("/v1/account"));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(Json::parse(resp->body)["email"], "lan@example.com");
  // Exactly one request reaches the service, so the client made no retry or extra probe.
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(header_of(reqs[0], "Accept"), "*/*");
  EXPECT_EQ(header_of(reqs[0], "Authorization"), "Bearer test-token");
  // Each name is checked on its own, so a failure reports which header appeared.
  for (auto name : {"User-Agent", "Expect", "Content-Type", "Content-Length"})
    EXPECT_FALSE(has_header(reqs[0], name)) << name;
}

// A JSON body is sent byte for byte, and its Content-Type is the one the caller set.
TEST_F(HttpClient, PostBodyArrivesWithOnlyItsOwnContentType) {
  auto r = get("/v1/billing/topup");
  r.method = "POST";
  r.body = R"({"kind":"topup","amountVnd":50000})";
  r.headers.emplace_back("Content-Type", "application/json");
  auto resp = http::perform(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  auto req = svc->requests().at(0);
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["body"], R"({"kind":"topup","amountVnd":50000})");
  EXPECT_EQ(header_of(req, "Content-Type"), "application/json");

  // A POST without a body carries no content type (and no bytes).
  svc->reset();
  auto bare = get("/v1/billing/topup");
  bare.method = "POST";
  resp = http::perform(bare);
  ASSERT_TRUE(resp) << resp.error().message;
  req = svc->requests().at(0);
  EXPECT_EQ(req["method"], "POST");
  // A bodyLength of 0 shows that no bytes went out, even though the method is POST.
  EXPECT_EQ(req["bodyLength"], 0);
  EXPECT_FALSE(has_header(req, "Content-Type"));
}

// Each case is refused with a Builder error before any connection is made. The last check shows
// that the service saw nothing in the whole test.
TEST_F(HttpClient, UnusableRequestsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    std::string header_value;
    std::string want;
  };
  auto base = svc->base_url();
  // Unparsable URLs (empty, free text, a bare path) get the short message. A header value with CR,
  // LF or a NUL is refused too, so no extra header line can be slipped in. An ftp URL parses, so
  // its message names it.
  std::vector<Case> cases = {
      {"", "Bearer t", "builder error"},
      {"not a url", "Bearer t", "builder error"},
      {"/v1/account", "Bearer t", "builder error"},
      {base + "/v1/account", "Bearer t\r\nX-Injected: 1", "builder error"},
      {base + "/v1/account", "Bearer t\nX", "builder error"},
      {base + "/v1/account", std::string("Bearer t\0x", 10), "builder error"},
      {"ftp://127.0.0.1/x", "Bearer t", "builder error for url (ftp://127.0.0.1/x)"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.url = c.url;
    r.headers.emplace_back("Authorization", c.header_value);
    r.max_body = 1024;
    auto resp = http::perform(r);
    ASSERT_FALSE(resp) << c.url;
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Builder) << c.url;
    EXPECT_EQ(resp.error().message, c.want) << c.url;
    // The message never echoes the header value, so the token stays out of error texts.
    EXPECT_EQ(resp.error().message.find("Bearer"), std::string::npos);
  }
  // Every request names the largest body it takes.
  auto unlimited = get("/v1/account");
  // Clearing max_body makes the request unusable: a request with no body limit is refused, and the
  // URL is named in the message.
  unlimited.max_body.reset();
  auto refused = http::perform(unlimited);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "builder error for url (" + unlimited.url + ")");
  // Neither the bad cases nor the unlimited request reached the service.
  EXPECT_EQ(svc->requests().size(), 0u);
}

// A refused connection is a Send error whose message names the URL.
TEST_F(HttpClient, NoConnectionIsASendError) {
  // A port that nobody listens on: bound once, then freed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, so bind picks a free port. getsockname reads it back, and
  // closing the socket leaves that port with no listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/account";
  r.max_body = 1024;
  auto resp = http::perform(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, http::Error::Kind::Send);
  EXPECT_EQ(resp.error().message, "error sending request for url (" + r.url + ")");
}

// The service accepts but holds its answer for 5 seconds. The 300 ms head timeout must end the
// request first, and the 3 s upper bound shows it did not wait out the hold.
TEST_F(HttpClient, SilentServerEndsAtTheHeadTimeout) {
  svc->add_fault({{"noAnswer", true}, {"holdSeconds", 5}});
  auto r = get("/v1/account");
  r.head_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto resp = http::perform(r);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message, "error sending request for url (" + r.url + ")");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_F(HttpClient, SlowBodyGetsItsOwnTimeAfterTheHead) {
  // The head comes after 200 ms (within the 400 ms head time), the body 600 ms later: more
  // than the body's 400 ms, so the body is lost but the status stands.
  svc->add_fault({{"status", 200}, {"body", "0123456789"}, {"delayMs", 200}, {"bodyDelayMs", 600}});
  auto r = get("/v1/account");
  r.head_timeout = 400ms;
  r.body_timeout = 400ms;
  auto resp = http::perform(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  // The status is kept, while body_error marks the lost body and the body stays empty.
  EXPECT_TRUE(resp->body_error);
  EXPECT_EQ(resp->body, "");

  // A body that is slow but within its own time arrives whole, although head and body
  // together take longer than either time-out.
  svc->add_fault(
      {{"status", 201}, {"body", std::string(200, 'b')}, {"delayMs", 250}, {"bodyDelayMs", 250}});
  // The same 400 ms times apply: the head at 250 ms and the body 250 ms after it make 500 ms in
  // total.
  resp = http::perform(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 201);
  EXPECT_FALSE(resp->body_error);
  EXPECT_EQ(resp->body, std::string(200, 'b'));
}

// A connection dropped partway through a 1000-byte body still yields the 500 status. The body is
// marked as failed and left empty, not partial.
TEST_F(HttpClient, DroppedConnectionMidBodyKeepsTheStatus) {
  svc->add_fault({{"status", 500}, {"body", std::string(1000, 'e')}, {"dropMidBody", true}});
  auto resp = http::perform(get("/v1/account"));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 500);
  EXPECT_TRUE(resp->body_error);
  EXPECT_EQ(resp->body, "");
}

// Ten hops are followed: the original request plus ten redirects make 11 requests, and the answer
// comes from the URL with hop=10.
TEST_F(HttpClient, TenRedirectsAreFollowedTheEleventhIsAnError) {
  svc->add_fault({{"redirectLoop", true}, {"hops", 10}});
  auto resp = http::perform(get("/v1/account"));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->url, svc->base_url() + "/v1/account?hop=10");
  // Same-origin redirects keep the Authorization header.
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 11u);
  // The last of the 11 requests, after ten same-origin redirects, still carries the token.
  EXPECT_EQ(header_of(reqs[10], "Authorization"), "Bearer test-token");

  svc->reset();
  // Without a hop count the loop never ends. The client stops after the same 11 requests and names
  // the last URL it reached (hop=10), not the one it refused to follow.
  svc->add_fault({{"redirectLoop", true}});
  auto loop = http::perform(get("/v1/account"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, http::Error::Kind::Redirect);
  EXPECT_EQ(loop.error().message,
            "error following redirect for url (" + svc->base_url() + "/v1/account?hop=10)");
  EXPECT_EQ(svc->requests().size(), 11u);
}

TEST_F(HttpClient, AuthorizationIsNotCarriedToAnotherOrigin) {
  // A second fake service on its own port is another origin.
  FakeService other;
  svc->add_fault({{"redirectTo", other.base_url() + "/v1/account"}});
  auto resp = http::perform(get("/v1/account"));
  ASSERT_TRUE(resp) << resp.error().message;
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The redirected request arrives there without the token.
  EXPECT_FALSE(has_header(reqs[0], "Authorization"));
}

// A 5 MiB body with an error status is still read whole, and on_chunk sees every byte plus the
// announced total.
TEST_F(HttpClient, LargeBodyAndProgress) {
  const size_t n = 5 * 1024 * 1024;
  svc->add_fault({{"status", 502}, {"bodySize", n}});
  uint64_t seen = 0;
  std::optional<uint64_t> announced;
  auto r = get("/v1/account");
  // The limit is exactly the body size, which is allowed.
  r.max_body = n;
  r.on_chunk = [&](uint64_t len, std::optional<uint64_t> total) {
    seen += len;
    // Only the last call's total is kept; it must equal n, the length the server announced.
    announced = total;
    return true;
  };
  auto resp = http::perform(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 502);
  EXPECT_EQ(resp->body, std::string(n, 'x'));
  EXPECT_EQ(seen, n);
  EXPECT_EQ(announced, n);

  // A caller that stops the transfer gets the status and no body.
  svc->add_fault({{"status", 200}, {"bodySize", n}});
  // Returning false from on_chunk stops the transfer. The status still comes back, with body_error
  // "aborted" and no partial body.
  r.on_chunk = [](uint64_t, std::optional<uint64_t>) { return false; };
  resp = http::perform(r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body_error, "aborted");
  EXPECT_EQ(resp->body, "");
}

// A server on 127.0.0.1 whose answers the test writes byte for byte: one connection at a
// time, each closed after its answer. Reads and writes give up after 5 seconds.
struct RawRequest {
  // head holds the request line and header lines up to and including the last header's CRLF; body
  // holds what followed the blank line.
  std::string method, target, head, body;
  // Only the head is lower-cased, so callers pass lower-case names. The leading CRLF in the search
  // means the request line never matches and every header line can.
  bool has_header(std::string_view name) const {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
  }
};

// Accepts on a loopback port on its own thread and reads one request per connection. It records
// the request, passes it to the handler, then shuts the connection down.
class RawServer {
 public:
  // Answers one request on the connection `fd` (send with send_all).
  using Handler = std::function<void(int fd, const RawRequest&)>;
  // listen_on_loopback fills port_ before the thread starts, so base_url works as soon as the
  // constructor returns.
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    listen_ = testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ lets serve leave its loop within one 50 ms poll. The join must come before
  // closing the listening socket that the thread polls.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, because serve appends from the server thread.
  std::vector<RawRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // Loops because send may write only part of the data. MSG_NOSIGNAL turns a closed peer into an
  // error instead of a SIGPIPE. A failed or zero-byte send returns false, which tells handlers the
  // client has gone.
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 50 ms timeout makes the loop recheck stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Read and write timeouts of 5 seconds keep a silent or stalled client from holding the
      // server thread forever.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // A request that could not be read whole is neither recorded nor handled; the connection is
      // just closed.
      if (auto req = read_request(fd)) {
        {
          std::lock_guard lk(mu_);
          requests_.push_back(*req);
        }
        // The handler runs outside the lock, so requests() stays usable while it writes.
        handler_(fd, *req);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  // Reads until the blank line that ends the head. It fails if the peer closes, the read times out
  // or the head passes 64 KiB. It then reads the body up to Content-Length; without that header,
  // the body is only the bytes that came with the head.
  static std::optional<RawRequest> read_request(int fd) {
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || data.size() > 65536) return std::nullopt;
      data.append(buf, static_cast<size_t>(n));
    }
    RawRequest r;
    // end+2 keeps the CRLF of the last header line, which has_header relies on. end+4 skips the
    // blank line, so bytes read past the head start the body.
    r.head = data.substr(0, end + 2);
    r.body = data.substr(end + 4);
    std::istringstream first(r.head);
    first >> r.method >> r.target;
    size_t length = 0;
    std::string lower = r.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 17));
    // A close or timeout before the announced length is reached drops the whole request.
    while (r.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      r.body.append(buf, static_cast<size_t>(n));
    }
    return r;
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  // Written by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards requests_ only; it is mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

// The user's proxy settings, for one test; the old environment comes back at its end.
// Every proxy variable of the process pointed at one address, put back as it was afterwards.
void point_proxies_at(qm::testing::EnvGuard& env, const std::string& proxy) {
  // Both spellings of each variable are set, so whichever one the client reads points at the given
  // address.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.set(name, proxy);
  // With no_proxy removed, any direct connection comes from the client's own rule, not from the
  // environment.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.unset(name);
}

// With every proxy variable pointing at a listener that stands for another machine, a
// service on this machine is reached directly (plain http would hand the proxy the token);
// an https address elsewhere still goes through the user's proxy.
TEST_F(HttpClient, LoopbackIsReachedDirectlyAndOtherHostsThroughTheUsersProxy) {
  // The handler writes nothing, so any request sent here is recorded and then closed without an
  // answer.
  RawServer proxy([](int, const RawRequest&) {});  // takes the request and closes
  qm::testing::EnvGuard env;
  point_proxies_at(env, proxy.base_url());
  for (const std::string& base :
       {svc->base_url(), "http://localhost:" + std::to_string(svc->port())}) {
    SCOPED_TRACE(base);
    auto r = get("/v1/account");
    r.url = base + "/v1/account";
    auto resp = http::perform(r);
    ASSERT_TRUE(resp) << resp.error().message << " / " << resp.error().detail;
    EXPECT_EQ(resp->status, 200);
  }
  // The message after << is built only when the check fails, that is when a request exists, so
  // index 0 is read only then.
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests()[0].head;
  auto reached = svc->requests();
  // Both requests reached the service directly and with the token.
  ASSERT_EQ(reached.size(), 2u);
  for (const auto& req : reached) EXPECT_EQ(header_of(req, "Authorization"), "Bearer test-token");

  auto elsewhere = get("/v1/account");
  // A remote https URL goes to the proxy as a CONNECT tunnel. The proxy closes without answering,
  // so the request ends as a send error.
  elsewhere.url = "https://service.example/v1/account";
  auto failed = http::perform(elsewhere);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error sending request for url (" + elsewhere.url + ")");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  // The tunnel target is the host with the default https port, 443.
  EXPECT_EQ(proxy.requests()[0].target, "service.example:443");
}

// Writes `x` until the client stops reading (at most 64 MiB).
void send_endless(int fd, bool chunked) {
  // 1024 blocks of 64 KiB make the 64 MiB ceiling. In chunked mode each block is framed as a hex
  // size line, the data and a CRLF ("10000\r\n" for 65536), and no final zero chunk is ever sent.
  const std::string block(65536, 'x');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", block.size());
  // Stops as soon as a send fails, that is once the client has closed.
  for (int i = 0; i < 1024; ++i)
    if (!RawServer::send_all(fd, chunked ? size + block + "\r\n" : block)) return;
}

// Same shape as the fixture's get but aimed at a RawServer, with its own token and an explicit
// body limit.
http::Request raw_request(const RawServer& srv, std::string path, uint64_t limit) {
  http::Request r;
  r.url = srv.base_url() + path;
  r.headers.emplace_back("Authorization", "Bearer raw-token");
  r.max_body = limit;
  return r;
}

TEST(HttpBodyLimit, AnnouncedLengthsAndEndlessBodiesEndTheRequestAtTheLimit) {
  // Each path scripts one way a body or head can go past a limit; any other path gets no answer.
  RawServer srv([](int fd, const RawRequest& req) {
    auto head = [&](std::string status, std::string fields) {
      RawServer::send_all(fd, "HTTP/1.1 " + status + "\r\n" + fields + "\r\n");
    };
    if (req.target == "/huge-length") {
      // An announced length far beyond any limit, followed by real bytes, so a client that ignored
      // the header would keep reading.
      head("200 OK", "Content-Length: 1000000000000\r\n");
      send_endless(fd, false);
    } else if (req.target == "/huge-length-error") {
      // The same for an error status: the limit holds for error answers too.
      head("401 Unauthorized", "Content-Length: 1000000000000\r\n");
      send_endless(fd, false);
    } else if (req.target == "/endless") {
      // No length at all, so the body ends only when the server closes.
      head("200 OK", "Connection: close\r\n");
      send_endless(fd, false);
    } else if (req.target == "/endless-chunked") {
      head("200 OK", "Transfer-Encoding: chunked\r\n");
      send_endless(fd, true);
    } else if (req.target == "/exactly") {
      head("200 OK", "Content-Length: 1024\r\n");
      RawServer::send_all(fd, std::string(1024, 'e'));
    } else if (req.target == "/one-more") {
      head("200 OK", "Connection: close\r\n");
      RawServer::send_all(fd, std::string(1025, 'e'));
    } else if (req.target == "/endless-head") {
      // The status line is followed by up to 100000 header lines of 112 bytes each, about 11 MB,
      // with no blank line to end the head.
      RawServer::send_all(fd, "HTTP/1.1 200 OK\r\n");
      for (int i = 0; i < 100000; ++i)
        if (!RawServer::send_all(fd, "X-Filler: " + std::string(100, 'f') + "\r\n")) break;
    }
  });
  struct Case {
    const char* path;
    uint64_t limit;
    std::string error;  // empty: the body arrives
  };
  // The messages show the limits as 4 MiB, 512 MiB and 1 MiB, and a plain 1024 as bytes.
  const std::string over = "response body over the limit of ";
  const Case cases[] = {
      {"/huge-length", http::limits::kServiceAnswer, over + "4 MiB"},
      {"/huge-length-error", http::limits::kServiceAnswer, over + "4 MiB"},
      {"/huge-length", http::limits::kUpdatePackage, over + "512 MiB"},
      {"/endless", http::limits::kReleaseManifest, over + "1 MiB"},
      {"/endless-chunked", http::limits::kServiceAnswer, over + "4 MiB"},
      {"/exactly", 1024, ""},
      {"/one-more", 1024, over + "1024 bytes"},
      {"/endless-head", http::limits::kServiceAnswer, "error sending request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = raw_request(srv, c.path, c.limit);
    auto t0 = std::chrono::steady_clock::now();
    auto resp = http::perform(r);
    // Every case must end well before the server could send 64 MiB, so the client stops at the
    // limit instead of draining the body.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message;
      // Only /exactly succeeds: a body exactly at the limit is kept whole.
      EXPECT_EQ(resp->body.size(), c.limit);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind,
              c.error.starts_with("error") ? http::Error::Kind::Send : http::Error::Kind::Body);
    EXPECT_EQ(resp.error().message, c.error + " for url (" + r.url + ")");
  }

  // A body handed to a sink is not kept, and is bounded all the same.
  auto r = raw_request(srv, "/exactly", 1024);
  size_t sunk = 0;
  // With a sink the 1024 bytes go to the sink, and resp->body stays empty.
  r.body_sink = [&](std::string_view d) {
    sunk += d.size();
    return true;
  };
  auto resp = http::perform(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(sunk, 1024u);
  EXPECT_EQ(resp->body, "");
  // The endless body still fails at the 1 MiB limit with a Body error, even through a sink.
  r = raw_request(srv, "/endless", 1 << 20);
  r.body_sink = [&](std::string_view) { return true; };
  resp = http::perform(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, http::Error::Kind::Body);
}

TEST(HttpRedirects, OnlyTheFiveRedirectStatusesAreFollowed) {
  // /status/N answers with status N and Location /final. A 304 carries no body or length; the
  // others carry a 3-byte body "abc". Every other path gets the final 200 answer.
  RawServer srv([](int fd, const RawRequest& req) {
    if (req.target.starts_with("/status/")) {
      // 8 is the length of "/status/", so only the status digits remain.
      std::string status = req.target.substr(8);
      RawServer::send_all(fd, "HTTP/1.1 " + status + " Whatever\r\nLocation: /final\r\n" +
                                  (status == "304" ? "" : "Content-Length: 3\r\n") +
                                  "Connection: close\r\n\r\n" + (status == "304" ? "" : "abc"));
    } else {
      RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
    }
  });
  // A small multipart body, so the test can see whether a redirect resends it.
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"audio\"\r\n\r\nRIFF\r\n--b--\r\n";
  struct Case {
    int status;
    bool followed;
    bool keeps_post;  // the second request repeats the POST with its body
  };
  // 301, 302 and 303 are followed as a bodiless GET, and 307 and 308 repeat the POST with its
  // body. 300, 304, 305 and 306 are answers in themselves.
  const Case cases[] = {
      {300, false, false}, {301, true, false},  {302, true, false},
      {303, true, false},  {304, false, false}, {305, false, false},
      {306, false, false}, {307, true, true},   {308, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = raw_request(srv, "/status/" + std::to_string(c.status), 1024);
    r.method = "POST";
    r.body = form;
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");
    // The server keeps requests across cases, so the count before this one marks where this case's
    // requests begin.
    size_t before = srv.requests().size();
    auto resp = http::perform(r);
    ASSERT_TRUE(resp) << resp.error().message;
    auto reqs = srv.requests();
    // Drops the earlier cases' requests, leaving only this case's.
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(before));
    if (!c.followed) {
      // The 3xx itself is the answer, with its own body.
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->body, c.status == 304 ? "" : "abc");
      EXPECT_EQ(reqs.size(), 1u);
      continue;
    }
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "final");
    EXPECT_EQ(resp->url, srv.base_url() + "/final");
    ASSERT_EQ(reqs.size(), 2u);
    const auto& second = reqs[1];
    // The second request has the same origin, so it keeps the token.
    EXPECT_TRUE(second.has_header("authorization"));  // the same origin
    if (c.keeps_post) {
      EXPECT_EQ(second.method, "POST");
      EXPECT_EQ(second.body, form);
      EXPECT_TRUE(second.has_header("content-type"));
    } else {
      EXPECT_EQ(second.method, "GET");
      EXPECT_EQ(second.body, "");
      // A redirect turned into GET drops the body headers as well as the body.
      EXPECT_FALSE(second.has_header("content-type")) << second.head;
      EXPECT_FALSE(second.has_header("content-length")) << second.head;
    }
  }
}

TEST(HttpRedirects, UnusableTargetsAndHttpsOnly) {
  // A second origin that answers 200 "ok" to anything.
  RawServer other([](int fd, const RawRequest&) {
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string elsewhere = other.base_url() + "/landing";
  RawServer srv([&](int fd, const RawRequest& req) {
    // /to-ftp points at an ftp address, and /to-elsewhere at the other server. Any other path gets
    // an address with an unclosed bracket, which does not parse.
    std::string location = req.target == "/to-ftp"         ? "ftp://127.0.0.1/x"
                           : req.target == "/to-elsewhere" ? elsewhere
                                                           : "http://[::1";
    RawServer::send_all(
        fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  });
  // Both unusable targets are Redirect errors naming the URL that sent the redirect.
  for (const char* path : {"/to-ftp", "/to-nowhere"}) {
    auto resp = http::perform(raw_request(srv, path, 1024));
    ASSERT_FALSE(resp) << path;
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Redirect) << path;
    EXPECT_EQ(resp.error().message,
              "error following redirect for url (" + srv.base_url() + path + ")");
  }

  // Another origin gets no bearer token, and a request that must stay on https goes nowhere
  // over http.
  auto resp = http::perform(raw_request(srv, "/to-elsewhere", 1024));
  ASSERT_TRUE(resp) << resp.error().message;
  ASSERT_EQ(other.requests().size(), 1u);
  // The hop to another origin arrives without the token.
  EXPECT_FALSE(other.requests()[0].has_header("authorization")) << other.requests()[0].head;

  auto secure = raw_request(srv, "/to-elsewhere", 1024);
  // https_only does not refuse an https address: this one fails only because nothing listens on
  // port 1.
  secure.url = "https://127.0.0.1:1/to-elsewhere";
  secure.https_only = true;
  auto first_leg = http::perform(secure);
  ASSERT_FALSE(first_leg);
  EXPECT_EQ(first_leg.error().kind, http::Error::Kind::Send);  // nobody listens there
  auto plain = raw_request(srv, "/to-elsewhere", 1024);
  // The same https_only request started over http is refused as Insecure. The other server still
  // has only its one earlier request.
  plain.https_only = true;
  auto refused = http::perform(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::Error::Kind::Insecure);
  EXPECT_EQ(refused.error().message,
            "refused an address that is not https for url (" + plain.url + ")");
  EXPECT_EQ(other.requests().size(), 1u);
}

// A test authority and a server certificate for 127.0.0.1 signed by it.
TEST(HttpUpload, HeadTimeCountsFromTheSentBodyAndASendBelowThePaceEnds) {
  constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB;
  using Pace = http::Request::SendPace;
  // Each case sets the reader's pacing, the client's minimum send pace if any, the head time, and
  // whether the upload should succeed.
  struct Case {
    const char* what;
    testing::SlowReader::Pace reader;
    std::optional<Pace> pace;
    std::chrono::milliseconds head;
    bool ok;
  };
  // Time scaled down: the body takes 4 s to send where the head time is 2 s, and the pace asks
  // for 512 KiB a second, measured over 2 s.
  const Pace pace{1 * kMiB, 2000ms};
  // The trickle case takes 128 KiB every 500 ms. That is 256 KiB a second, or 512 KiB per 2 s
  // window, half the 1 MiB the pace asks for.
  const Case cases[] = {
      {"a slow upload answered soon after its body",
       {2 * kMiB, SIZE_MAX, 0ms, 500ms},
       pace,
       2000ms,
       true},
      {"without a pace the head time covers the sending",
       {2 * kMiB, SIZE_MAX, 0ms, 500ms},
       std::nullopt,
       2000ms,
       false},
      {"a server that stops reading", {2 * kMiB, 1 * kMiB, 5000ms, 0ms}, pace, 20000ms, false},
      // Every half second some bytes: it never stands still, but goes at half the pace.
      {"a server that takes a trickle", {.step = 128 * kKiB, .every = 500ms}, pace, 20000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SlowReader srv(c.reader);
    http::Request r;
    r.method = "POST";
    r.url = srv.url();
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    // An 8 MiB body, far more than the reader takes before any failing case ends.
    r.body = std::string(8 * kMiB, 'w');
    r.max_body = 1024;
    r.head_timeout = c.head;
    // With a pace set, the slow upload in the first case succeeds under the 2 s head time. Without
    // one, the same upload fails because the head time covers the sending.
    r.min_send_pace = c.pace;
    auto t0 = std::chrono::steady_clock::now();
    auto resp = http::perform(r);
    auto took = std::chrono::steady_clock::now() - t0;
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().message << " / " << resp.error().detail;
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "ok");
      EXPECT_EQ(srv.body_read(), 8 * kMiB);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Send);
    EXPECT_EQ(resp.error().message, "error sending request for url (" + r.url + ")");
    // It ends before the server has it all: one window after the pace was lost, or at the
    // head time; never before a whole window.
    EXPECT_LT(took, c.reader.pause > 0ms ? c.reader.pause : 3500ms) << resp.error().detail;
    if (c.pace) {
      // A paced request never ends before one full window has passed.
      EXPECT_GE(took, c.pace->window);
    }
    // The server never got the whole 8 MiB, so the send was cut short.
    EXPECT_LT(srv.body_read(), 8 * kMiB);
  }
}

struct TestPki {
  // The pid in the directory name keeps test processes running at the same time apart.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qm-pki-" + std::to_string(getpid()));
  TestPki() {
    std::filesystem::create_directories(dir);
    auto d = dir.string();
    std::string cmd = "cd '" + d +
                      "' && "
                      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout ca.key -out ca.pem -days 2 -subj /CN=qm-test-ca && "
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && "
                      "printf 'subjectAltName=IP:127.0.0.1' > ext && "
                      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                      "-out srv.pem -days 2 -extfile ext";
    // ok is true only if every command in the && chain succeeded. Output is discarded, so a
    // missing openssl shows up only as ok being false.
    ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  // Removing the directory also removes the keys and certificates.
  ~TestPki() { std::filesystem::remove_all(dir); }
  bool ok = false;
};

TEST(HttpTls, CertificateIsCheckedAndAnExtraAuthorityCanBeTrusted) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  // The fake service serves TLS with the CA-signed certificate.
  FakeService svc(
      {"--tls-cert", (pki.dir / "srv.pem").string(), "--tls-key", (pki.dir / "srv.key").string()});
  http::Request r;
  r.url = svc.base_url() + "/v1/account";
  r.headers.emplace_back("Authorization", "Bearer test-token");
  r.max_body = http::limits::kServiceAnswer;
  // Without ca_file the test CA is not trusted, so the handshake fails and the error is a send
  // error.
  auto untrusted = http::perform(r);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message, "error sending request for url (" + r.url + ")");

  // Naming the CA file makes the same request succeed.
  r.ca_file = (pki.dir / "ca.pem").string();
  auto trusted = http::perform(r);
  ASSERT_TRUE(trusted) << trusted.error().detail;
  EXPECT_EQ(trusted->status, 200);
}

TEST(Multipart, EncodingAndBoundary) {
  // The audio data contains a NUL, so the encoder must not stop at it.
  const std::string wav("RI\0FF", 5);
  std::vector<http::FormPart> parts = {
      {"audio", wav, "recording.wav", "audio/wav"},
      {"language", "vi", {}, {}},
  };
  // Each part is a boundary line, its headers, a blank line, its data and a CRLF. The filename and
  // Content-Type appear only when given, and the closing boundary ends with "--".
  static constexpr char kWant[] =
      "--b0\r\n"
      "Content-Disposition: form-data; name=\"audio\"; filename=\"recording.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n"
      "RI\0FF\r\n"
      "--b0\r\n"
      "Content-Disposition: form-data; name=\"language\"\r\n\r\n"
      "vi\r\n"
      "--b0--\r\n";
  // sizeof kWant - 1 keeps the embedded NUL and drops the terminator.
  EXPECT_EQ(http::encode_multipart(parts, "b0"), std::string(kWant, sizeof kWant - 1));
  // Four groups of 16 lower-case hex digits joined by "-".
  auto a = http::make_boundary(), b = http::make_boundary();
  // 4 × 16 digits plus 3 dashes is 67 characters.
  ASSERT_EQ(a.size(), 4 * 16 + 3u) << a;
  for (size_t i = 0; i < a.size(); ++i) {
    // Dashes fall where i % 17 == 16, that is at positions 16, 33 and 50.
    if (i % 17 == 16)
      EXPECT_EQ(a[i], '-') << a;
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(a[i])) << a;
  }
  // Two calls give different boundaries.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm
