// The HTTP client against the local fake service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "platform/http.h"
#include "tests/support/fake_service_suite.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::has_header;
using testing::header_of;

class HttpClient : public testing::FakeServiceSuite {
 protected:
  http::Request get(const std::string& path) {
    http::Request r;
    r.url = svc->base_url() + path;
    r.headers.emplace_back("Authorization", "Bearer test-token");
    return r;
  }
};

TEST_F(HttpClient, GetSendsAcceptAndNoUserAgentOrBodyHeaders) {
  auto resp = http::perform(get("/v1/account"));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(Json::parse(resp->body)["email"], "lan@example.com");
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(header_of(reqs[0], "Accept"), "*/*");
  EXPECT_EQ(header_of(reqs[0], "Authorization"), "Bearer test-token");
  for (auto name : {"User-Agent", "Expect", "Content-Type", "Content-Length"})
    EXPECT_FALSE(has_header(reqs[0], name)) << name;
}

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
  EXPECT_EQ(req["bodyLength"], 0);
  EXPECT_FALSE(has_header(req, "Content-Type"));
}

TEST_F(HttpClient, UnusableRequestsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    std::string header_value;
    std::string want;
  };
  auto base = svc->base_url();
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
    auto resp = http::perform(r);
    ASSERT_FALSE(resp) << c.url;
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Builder) << c.url;
    EXPECT_EQ(resp.error().message, c.want) << c.url;
    EXPECT_EQ(resp.error().message.find("Bearer"), std::string::npos);
  }
  EXPECT_EQ(svc->requests().size(), 0u);
}

TEST_F(HttpClient, NoConnectionIsASendError) {
  // A port that nobody listens on: bound once, then freed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/account";
  auto resp = http::perform(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, http::Error::Kind::Send);
  EXPECT_EQ(resp.error().message, "error sending request for url (" + r.url + ")");
}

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
  EXPECT_TRUE(resp->body_error);
  EXPECT_EQ(resp->body, "");

  // A body that is slow but within its own time arrives whole, although head and body
  // together take longer than either time-out.
  svc->add_fault(
      {{"status", 201}, {"body", std::string(200, 'b')}, {"delayMs", 250}, {"bodyDelayMs", 250}});
  resp = http::perform(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 201);
  EXPECT_FALSE(resp->body_error);
  EXPECT_EQ(resp->body, std::string(200, 'b'));
}

TEST_F(HttpClient, DroppedConnectionMidBodyKeepsTheStatus) {
  svc->add_fault({{"status", 500}, {"body", std::string(1000, 'e')}, {"dropMidBody", true}});
  auto resp = http::perform(get("/v1/account"));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 500);
  EXPECT_TRUE(resp->body_error);
  EXPECT_EQ(resp->body, "");
}

TEST_F(HttpClient, TenRedirectsAreFollowedTheEleventhIsAnError) {
  svc->add_fault({{"redirectLoop", true}, {"hops", 10}});
  auto resp = http::perform(get("/v1/account"));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->url, svc->base_url() + "/v1/account?hop=10");
  // Same-origin redirects keep the Authorization header.
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 11u);
  EXPECT_EQ(header_of(reqs[10], "Authorization"), "Bearer test-token");

  svc->reset();
  svc->add_fault({{"redirectLoop", true}});
  auto loop = http::perform(get("/v1/account"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, http::Error::Kind::Redirect);
  EXPECT_EQ(loop.error().message,
            "error following redirect for url (" + svc->base_url() + "/v1/account?hop=10)");
  EXPECT_EQ(svc->requests().size(), 11u);
}

TEST_F(HttpClient, AuthorizationIsNotCarriedToAnotherOrigin) {
  FakeService other;
  svc->add_fault({{"redirectTo", other.base_url() + "/v1/account"}});
  auto resp = http::perform(get("/v1/account"));
  ASSERT_TRUE(resp) << resp.error().message;
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(has_header(reqs[0], "Authorization"));
}

TEST_F(HttpClient, LargeBodyAndProgress) {
  const size_t n = 5 * 1024 * 1024;
  svc->add_fault({{"status", 502}, {"bodySize", n}});
  uint64_t seen = 0;
  std::optional<uint64_t> announced;
  auto r = get("/v1/account");
  r.on_chunk = [&](uint64_t len, std::optional<uint64_t> total) {
    seen += len;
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
  r.on_chunk = [](uint64_t, std::optional<uint64_t>) { return false; };
  resp = http::perform(r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body_error, "aborted");
  EXPECT_EQ(resp->body, "");
}

// A test authority and a server certificate for 127.0.0.1 signed by it.
struct TestPki {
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
    ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestPki() { std::filesystem::remove_all(dir); }
  bool ok = false;
};

TEST(HttpTls, CertificateIsCheckedAndAnExtraAuthorityCanBeTrusted) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  FakeService svc(
      {"--tls-cert", (pki.dir / "srv.pem").string(), "--tls-key", (pki.dir / "srv.key").string()});
  http::Request r;
  r.url = svc.base_url() + "/v1/account";
  r.headers.emplace_back("Authorization", "Bearer test-token");
  auto untrusted = http::perform(r);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message, "error sending request for url (" + r.url + ")");

  r.ca_file = (pki.dir / "ca.pem").string();
  auto trusted = http::perform(r);
  ASSERT_TRUE(trusted) << trusted.error().detail;
  EXPECT_EQ(trusted->status, 200);
}

TEST(Multipart, EncodingAndBoundary) {
  const std::string wav("RI\0FF", 5);
  std::vector<http::FormPart> parts = {
      {"audio", wav, "recording.wav", "audio/wav"},
      {"language", "vi", {}, {}},
  };
  static constexpr char kWant[] =
      "--b0\r\n"
      "Content-Disposition: form-data; name=\"audio\"; filename=\"recording.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n"
      "RI\0FF\r\n"
      "--b0\r\n"
      "Content-Disposition: form-data; name=\"language\"\r\n\r\n"
      "vi\r\n"
      "--b0--\r\n";
  EXPECT_EQ(http::encode_multipart(parts, "b0"), std::string(kWant, sizeof kWant - 1));
  // Four groups of 16 lower-case hex digits joined by "-".
  auto a = http::make_boundary(), b = http::make_boundary();
  ASSERT_EQ(a.size(), 4 * 16 + 3u) << a;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 17 == 16)
      EXPECT_EQ(a[i], '-') << a;
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(a[i])) << a;
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm
