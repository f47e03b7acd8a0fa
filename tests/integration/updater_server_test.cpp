// The updater against the stand-in update server (tests/support/update_server.py): HTTPS with
// a certificate authority and minisign keys made when the test starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <thread>

#include "platform/http.h"
#include "shell/updater.h"
#include "tests/support/updater_files.h"
#include "tests/support/wait_until.h"

// Lets posix_spawn hand this process's environment to the server.
extern char** environ;

namespace {

using namespace qm;
using namespace qm::updater;
namespace fs = std::filesystem;

using qm::testing::read_file;
using qm::testing::write_file;

// The server runs while its standard input stays open.
class UpdateServer {
 public:
  // Spawns python3 on the server script with two pipes: the child reads its standard input from
  // `in` and writes its standard output into `out`. The constructor returns only after the
  // server's first line has arrived, so the server is ready by then.
  explicit UpdateServer(const fs::path& dir) {
    int in[2], out[2];
    // O_CLOEXEC closes every pipe end in the child at exec. Only the copies made by adddup2 onto 0
    // and 1 survive, because dup2 does not carry the flag over.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(QM_SOURCE_DIR) + "/tests/support/update_server.py";
    std::string d = dir.string();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--dir", d.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The only write end still open; closing it in the destructor is what ends the server.
    stdin_ = in[1];
    std::string line;
    // Reads one byte at a time up to the newline, so nothing past the first line is taken from the
    // pipe before it is closed.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // The third argument turns parse exceptions off. An empty or broken line yields a value that
    // is not an object, and ok() then reports false.
    info = Json::parse(line, nullptr, false);
  }
  // Closes the server's input and then reaps the child, so the process is gone before the
  // destructor returns.
  ~UpdateServer() {
    ::close(stdin_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return info.is_object(); }
  std::string base() const { return info["base"]; }
  std::string ca_file() const { return info["ca_file"]; }

  // POSTs a JSON body to one of the server's control paths over HTTPS, trusting the test's
  // certificate authority. Any failure adds a non-fatal test failure and returns null JSON, so the
  // test carries on.
  Json control(const std::string& path, const Json& body) const {
    http::Request req;
    req.method = "POST";
    req.url = base() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    req.ca_file = ca_file();
    req.max_body = http::limits::kReleaseManifest;
    auto r = http::perform(req);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "control " << path << ": " << (r ? r->body : r.error().message);
      return nullptr;
    }
    return Json::parse(r->body);
  }
  // Sets the answer for one path. The specs below use status, json, body, body_b64, file, length,
  // announce, chunk, delay, truncate and location.
  void route(const std::string& path, Json spec) const {
    control("/_control/routes", {{path, spec}});
  }
  // The server's log of requests, as lines such as "GET /pkg/a". Lines starting with "http: " mark
  // requests that came over plain http.
  std::vector<std::string> requests() const {
    return control("/_control/log", Json::object())["requests"].get<std::vector<std::string>>();
  }

  // The server's startup line, read here for base, ca_file, pubkey and http_base.
  Json info;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// One server and one temporary folder serve the whole suite through the static members. Each test
// gets its own folder, named after the test, holding a fake executable.
class UpdaterServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new qm::testing::TempDir("qm-update-server");
    dir_ = tmp_->path;
    // Packages written by package_file go into this folder, where the route specs' "file" paths
    // point.
    server_ = new UpdateServer(dir_ / "server");
  }
  static void TearDownTestSuite() {
    // The server goes first, so its process has ended before its folder is removed.
    delete server_;
    delete tmp_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << "the update server did not start";
    // A folder per test keeps one test's leftovers out of folder_unchanged in another.
    app_dir_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(app_dir_);
    exe_ = app_dir_ / "quillmote";
    // kOld starts with the ELF magic bytes but is not a runnable program. Only a successful
    // install can replace it.
    write_file(exe_, kOld);
    // Install tests check that this mode survives the replacement.
    fs::permissions(exe_, fs::perms(0755));
  }

  const UpdateServer& server() const { return *server_; }
  std::string manifest_url() const { return server().base() + "/latest/updater-linux.json"; }

  // Targets this suite's server. The `{{target}}` endpoint is expected to become "linux", which is
  // why the manifest path is updater-linux.json. An empty pubkey means the server's main key.
  // restart only counts calls; returning an empty string is the success answer, while a non-empty
  // one is a failure reason, as in PutsThePreviousVersionBack.
  Updater make_updater(std::string pubkey = {}) {
    Json settings = {{"endpoints", {server().base() + "/latest/updater-{{target}}.json"}},
                     {"pubkey", pubkey.empty() ? server().info["pubkey"] : Json(pubkey)},
                     {"windows", {{"installMode", "passive"}}}};
    Options opts;
    opts.ca_file = server().ca_file();
    opts.executable = exe_;
    opts.restart = [this] {
      ++restarts_;
      return std::string();
    };
    // 0.1.11 is the running version that every manifest is compared with.
    auto u = Updater::create(settings, "0.1.11", opts);
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
  }

  // Writes a package under the server's folder; returns its path.
  fs::path package_file(const std::string& name, const std::string& bytes) {
    auto p = dir_ / "server" / name;
    write_file(p, bytes);
    return p;
  }
  // Has the server sign `file`. "main" is the key make_updater trusts by default. `legacy` picks
  // the older signature form. `comment` becomes the trusted comment, whose default version matches
  // the 0.2.0 that publish offers.
  std::string sign(const fs::path& file, const std::string& key = "main", bool legacy = false,
                   const std::string& comment = "version:0.2.0") {
    return server().control("/_control/sign", {{"file", file.string()},
                                               {"key", key},
                                               {"legacy", legacy},
                                               {"comment", comment}})["signature"];
  }
  // Publishes version `version` whose package is served from `route`.
  void publish(const std::string& version, const std::string& pkg_path, const std::string& sig,
               Json route) {
    // The package route is set before the manifest that points at it, so the offer is never served
    // ahead of its package.
    server().route(pkg_path, std::move(route));
    server().route("/latest/updater-linux.json",
                   {{"json",
                     {{"version", version},
                      {"notes", "Sửa lỗi"},
                      {"pub_date", "2026-12-01T08:00:00Z"},
                      {"platforms",
                       {{"linux-" + std::string(arch()),
                         {{"url", server().base() + pkg_path}, {"signature", sig}}}}}}}});
  }
  // Failed installs must still show a GET here, which proves the refusal came after the download.
  bool downloaded(const std::string& pkg_path) const {
    for (const auto& r : server().requests())
      if (r == "GET " + pkg_path) return true;
    return false;
  }
  // True only when the executable still holds kOld and is the only entry, so no staged download or
  // backup was left behind.
  bool folder_unchanged() const {
    return read_file(exe_) == kOld &&
           std::distance(fs::directory_iterator(app_dir_), fs::directory_iterator{}) == 1;
  }

  // The download file beside the executable, once one has been written to (10 s at most).
  std::optional<fs::path> staged_file() const {
    std::optional<fs::path> found;
    qm::testing::wait_until([&] {
      for (const auto& e : fs::directory_iterator(app_dir_))
        if (e.path().filename().string().starts_with(".quillmote.update-") && e.file_size() > 0)
          found = e.path();
      return found.has_value();
    });
    return found;
  }
  // A copy of this program in a child process, as another running copy of the program.
  static pid_t run_copy(const std::function<int()>& body) {
    // _Exit ends the child without running exit handlers or static destructors, so the child never
    // tears down the suite's server or folder.
    pid_t pid = ::fork();
    if (pid == 0) std::_Exit(body());
    return pid;
  }
  // Offers a package that takes a few seconds to arrive.
  void publish_slow(const std::string& pkg_path) {
    // "/pkg/killed" gives a package file named "slowkilled".
    auto file =
        package_file("slow" + pkg_path.substr(pkg_path.rfind('/') + 1), new_package(300000));
    // 300000 bytes in 4096-byte chunks takes 74 chunks. With a 0.05 s pause each, that is about
    // 3.7 seconds, long enough to act during the download.
    publish("0.2.0", pkg_path, sign(file),
            {{"file", file.string()}, {"chunk", 4096}, {"delay", 0.05}});
  }
  // Its result becomes the child's exit status: 2 when there is no update, 1 when the install
  // fails, 0 when it succeeds.
  int download_in_copy() {
    auto u = make_updater();
    auto found = u.check();
    if (!found || !*found) return 2;
    return u.download_and_install(**found, nullptr) ? 0 : 1;
  }

  static constexpr std::string_view kOld =
      "\x7f"
      "ELF old version";
  // A program this machine runs (bytes after its end do not change that), `size` bytes long.
  static std::string new_package(size_t size) {
    // Starts with a real program, so the machine-type and loader checks pass. The marker keeps the
    // result from being the same file as /usr/bin/true.
    std::string s = read_file("/usr/bin/true") + "new version ";
    // Filler letters 'a' + (i*7 % 26): i = 0, 1, 2, 3, 4 give a, h, o, v, c (28 % 26 = 2).
    for (size_t i = 0; s.size() < size; ++i) s += static_cast<char>('a' + i * 7 % 26);
    return s;
  }

  static inline qm::testing::TempDir* tmp_ = nullptr;
  static inline fs::path dir_;
  static inline UpdateServer* server_ = nullptr;
  fs::path app_dir_, exe_;
  int restarts_ = 0;
};

// Each manifest must mean "no update". A build suffix is ignored, a pre-release of 0.1.11 ranks
// below 0.1.11, and a leading "v" is accepted. One updater is reused across all the cases.
TEST_F(UpdaterServerTest, NoUpdateWhenNothingNewer) {
  auto u = make_updater();
  const std::pair<const char*, Json> cases[] = {
      {"204", {{"status", 204}}},
      {"older",
       {{"json", {{"version", "0.1.10"}, {"url", "https://x.example/p"}, {"signature", "x"}}}}},
      {"equal", {{"json", {{"version", "0.1.11"}}}}},
      {"equal, other build", {{"json", {{"version", "0.1.11+build.7"}}}}},
      {"pre-release of the same", {{"json", {{"version", "0.1.11-rc.1"}}}}},
      {"older, written with v", {{"json", {{"version", "v0.1.9"}}}}},
  };
  for (const auto& [name, spec] : cases) {
    server().route("/latest/updater-linux.json", spec);
    auto r = u.check();
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << name;
  }
  auto log = server().requests();
  ASSERT_FALSE(log.empty());
  // The last request being the manifest shows that no package was fetched.
  EXPECT_EQ(log.back(), "GET /latest/updater-linux.json");
}

// The same updater is also used through Commands, the JSON form that keeps the found update under
// a rid.
TEST_F(UpdaterServerTest, FindsANewerReleaseInEitherManifestForm) {
  auto u = make_updater();
  Commands cmds(std::make_shared<const Updater>(make_updater()));

  // The package answers 404, and the signature string is accepted without being checked. Both are
  // fine because check only reads the manifest.
  publish("0.2.0", "/pkg/a", "c2ln", {{"status", 404}});
  auto r = cmds.check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["currentVersion"], "0.1.11");
  EXPECT_EQ((*r)["version"], "0.2.0");
  EXPECT_EQ((*r)["date"], "2026-12-01T08:00:00Z");
  EXPECT_EQ((*r)["body"], "Sửa lỗi");
  EXPECT_TRUE((*r)["rid"].is_number_unsigned());
  // Exactly these five keys, and no others.
  EXPECT_EQ(r->size(), 5u);

  // A pre-release of the next version is newer; the flat form needs no platform key.
  server().route("/latest/updater-linux.json", {{"json",
                                                 {{"version", "v0.1.12-beta.2"},
                                                  {"url", server().base() + "/pkg/b"},
                                                  {"signature", "c2ln"}}}});
  auto flat = u.check();
  ASSERT_TRUE(flat && *flat) << (flat ? "none" : flat.error());
  EXPECT_EQ((*flat)->version, "0.1.12-beta.2");
  EXPECT_EQ((*flat)->url, server().base() + "/pkg/b");
  // No date here, because this flat manifest has no pub_date.
  EXPECT_FALSE((*flat)->date);
}

// Each spec must fail the check with a message that starts as given. The 1 MiB limit is hit both
// by an announced length alone and by an unannounced body one byte over.
TEST_F(UpdaterServerTest, RefusesBadManifests) {
  auto u = make_updater();
  const std::pair<Json, const char*> cases[] = {
      {{{"json",
         {{"version", "0.2.0"},
          {"platforms", {{"windows-x86_64", {{"url", "https://x/"}, {"signature", "s"}}}}}}}},
       "The release manifest has no package for linux-"},
      {{{"json", {{"version", "0.2.0"}}}}, "The release manifest gives no package address"},
      {{{"json", {{"version", "0.2.0"}, {"url", "https://x.example/p"}}}},
       "The release manifest gives no signature"},
      {{{"json", {{"version", "0.2"}}}},
       "The release manifest's version is not a semantic version"},
      {{{"json", {{"notes", "x"}}}}, "The release manifest has no \"version\""},
      {{{"body", "{\"version\": "}}, "The release manifest is not valid JSON"},
      {{{"status", 500}}, "The update server answered with status 500"},
      {{{"json", {{"version", "0.2.0"}}}, {"announce", 1000000000000}},
       "The release manifest could not be read: response body over the limit of 1 MiB for url ("},
      {{{"body", std::string(1024 * 1024 + 1, ' ')}, {"length", "none"}},
       "The release manifest could not be read: response body over the limit of 1 MiB for url ("},
      {{{"json", {{"version", "0.2.0"}, {"url", "http://127.0.0.1:1/p"}, {"signature", "c2ln"}}}},
       "The update package must be downloaded over a secure protocol like `https`"},
  };
  for (const auto& [spec, error] : cases) {
    server().route("/latest/updater-linux.json", spec);
    auto r = u.check();
    ASSERT_FALSE(r) << spec.dump();
    // Compares prefixes only, because some messages go on with a URL or an architecture.
    EXPECT_EQ(r.error().substr(0, std::string_view(error).size()), error) << r.error();
  }
}

// The first endpoint fails, so a plain no-update answer shows that the second endpoint was asked.
TEST_F(UpdaterServerTest, TriesTheNextEndpointWhenOneFails) {
  Json settings = {
      {"endpoints",
       {"https://127.0.0.1:1/latest.json", server().base() + "/latest/updater-{{target}}.json"}},
      {"pubkey", server().info["pubkey"]}};
  Options options;
  options.ca_file = server().ca_file();
  auto u = Updater::create(settings, "0.1.11", options);
  ASSERT_TRUE(u);
  server().route("/latest/updater-linux.json", {{"status", 204}});
  auto r = u->check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);

  // Without the test's certificate authority the server is not trusted.
  auto untrusting = Updater::create(settings, "0.1.11");
  auto refused = untrusting->check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Could not reach the update server"), std::string::npos);
}

// Runs once per way the server can send the body: with a Content-Length announced, chunked, or
// with no length. Only the announced form may report a contentLength. The small delay splits the
// body into several progress notices.
TEST_F(UpdaterServerTest, DownloadsWithProgressAndInstalls) {
  const std::string package = new_package(300000);
  auto file = package_file("new-with-progress", package);
  const std::string sig = sign(file);
  for (const char* length : {"announce", "chunked", "none"}) {
    SCOPED_TRACE(length);
    write_file(exe_, kOld);
    restarts_ = 0;
    publish("0.2.0", "/pkg/app", sig,
            {{"file", file.string()}, {"length", length}, {"delay", 0.002}});
    Commands cmds(std::make_shared<const Updater>(make_updater()));
    auto found = cmds.check();
    ASSERT_TRUE(found && found->is_object()) << (found ? found->dump() : found.error());
    std::vector<Json> notices;
    auto r = cmds.download_and_install({{"rid", (*found)["rid"]}, {"onEvent", 3}},
                                       [&](const Json& p) { notices.push_back(p); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(read_file(exe_), package);
    EXPECT_TRUE(fs::status(exe_).permissions() == fs::perms(0755));
    // Exactly one restart per install; restarts_ is reset at the top of each pass.
    EXPECT_EQ(restarts_, 1);

    ASSERT_GE(notices.size(), 4u);  // Started, at least two chunks, Finished
    EXPECT_EQ(notices.front()["event"], "Started");
    Json expected_length = std::string(length) == "announce" ? Json(package.size()) : Json(nullptr);
    EXPECT_EQ(notices.front()["data"]["contentLength"], expected_length);
    EXPECT_EQ(notices.back(), Json({{"event", "Finished"}}));
    uint64_t sum = 0;
    // Every notice between the first and the last is a Progress notice, and their chunkLength
    // values add up to the package size.
    for (size_t i = 1; i + 1 < notices.size(); ++i) {
      ASSERT_EQ(notices[i]["event"], "Progress");
      sum += notices[i]["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(sum, package.size());
  }
}

TEST_F(UpdaterServerTest, AcceptsALegacySignature) {
  const std::string package = new_package(5000);
  auto file = package_file("new-legacy", package);
  publish("0.2.0", "/pkg/legacy", sign(file, "main", true), {{"file", file.string()}});
  auto u = make_updater();
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  auto r = u.download_and_install(**found, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(exe_), package);
}

// Every package refused on the way in: downloaded, then nothing installed, nothing left
// beside the program, no restart.
TEST_F(UpdaterServerTest, RefusesPackagesThatMustNotBeInstalledAndKeepsTheProgram) {
  const std::string package = new_package(200000);
  auto file = package_file("new", package);
  // The same length as the package, with one byte at offset 100000 changed to 'X'.
  auto tampered =
      package_file("tampered", package.substr(0, 100000) + "X" + package.substr(100001));
  const std::string sig = sign(file);
  // A genuine older build, signed for what it is, offered as a newer one.
  auto old_build = package_file("old-build", new_package(30000));
  const auto signed_as = [&](const std::string& comment) {
    return sign(old_build, "main", false, comment);
  };
  const auto as_file = [](const fs::path& f) { return Json{{"file", f.string()}}; };

  std::string foreign = new_package(30000);
  const uint16_t machine = arch() == "aarch64" ? 62 /* x86-64 */ : 183 /* AArch64 */;
  // Bytes 18 and 19 of an ELF header hold e_machine, little-endian. Changing it leaves a signed,
  // otherwise whole program that this machine cannot run.
  foreign[18] = static_cast<char>(machine & 0xff);
  foreign[19] = static_cast<char>(machine >> 8);
  std::string no_loader = new_package(30000);
  const size_t interp = qm::testing::interpreter_offset(no_loader);
  ASSERT_NE(interp, std::string::npos);
  // Overwrites 19 bytes: the 18 characters plus the terminating NUL, so the file's length is
  // unchanged.
  no_loader.replace(interp, 19, std::string_view("/nonexistent/ld.so", 19));
  std::string library;
  {
    std::ifstream maps("/proc/self/maps");
    // A library this very process has mapped. The path starts at the first '/' of the maps line.
    for (std::string line; std::getline(maps, line) && library.empty();)
      if (line.find("libsodium") != std::string::npos) library = line.substr(line.find('/'));
  }
  ASSERT_FALSE(library.empty());
  const auto signed_file = [&](const char* name, const std::string& bytes) {
    auto f = package_file(name, bytes);
    return std::pair{sign(f), as_file(f)};
  };
  const auto [foreign_sig, foreign_route] = signed_file("foreign", foreign);
  const auto [no_loader_sig, no_loader_route] = signed_file("no-loader", no_loader);
  const auto [library_sig, library_route] = signed_file("library", read_file(library));

  struct Case {
    const char* name;
    std::string sig;
    Json route;
    std::string error;
  };
  const std::string unverified = "The update's signature could not be verified (";
  // "Cut short without a length" sends a short body with no declared length. Nothing can detect
  // the break, so only the signature check catches it.
  const Case cases[] = {
      // The download does not verify.
      {"altered package", sig, as_file(tampered),
       unverified + "the signature does not match the file); nothing was installed."},
      {"signed by another key", sign(file, "other"), as_file(file),
       unverified + "the signature was made with another key"},
      {"signature is not Base64", "%%%", as_file(file),
       unverified + "the signature is not Base64); nothing was installed."},
      {"signature is not a minisign file", "aGVsbG8=", as_file(file),
       unverified + "the signature is not a minisign signature file"},
      {"truncated download",
       sig,
       {{"file", file.string()}, {"truncate", 100000}},
       "The update download broke off ("},
      {"an announced length over the limit",
       sig,
       {{"file", file.string()}, {"announce", 1000000000000}},
       "Could not download the update: response body over the limit of 512 MiB for url ("},
      {"cut short without a length",
       sig,
       {{"body_b64", "f0VMRiBuZXcgdmVyc2lvbiA="}, {"length", "none"}},
       unverified + "the signature does not match the file"},
      {"server error",
       sig,
       {{"status", 503}},
       "The update server answered the download with status 503"},
      // The signature is not for the offered version.
      {"signed as an older version", signed_as("version:0.1.5"), as_file(old_build),
       "The update's signature is for version 0.1.5, not for the offered 0.2.0; nothing was "
       "installed."},
      {"signed with no version", signed_as("timestamp:1765000000\tfile:quillmote"),
       as_file(old_build), unverified + "its trusted comment names no version"},
      {"signed with two versions", signed_as("version:0.2.0 version:0.1.5"), as_file(old_build),
       unverified + "its trusted comment names more than one version"},
      // Signed, but this machine cannot run it as the program.
      {"a program for another machine", foreign_sig, foreign_route,
       "The update package is a program for another kind of machine"},
      {"a program whose loader is missing", no_loader_sig, no_loader_route,
       "The update package needs the program loader /nonexistent/ld.so, which this machine "
       "lacks; nothing was installed."},
      {"a shared library", library_sig, library_route,
       "The update package is a shared library, not a program; nothing was installed."},
  };
  // A separate path per case, so downloaded() sees only this case's request.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/pkg/refused-" + std::to_string(n++);
    publish("0.2.0", path, c.sig, c.route);
    // A fresh updater for each case, so nothing carries over from the case before.
    auto u = make_updater();
    auto found = u.check();
    ASSERT_TRUE(found && *found);
    std::vector<Progress> notices;
    auto r = u.download_and_install(**found, [&](const Progress& p) { notices.push_back(p); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
    EXPECT_TRUE(downloaded(path));
    EXPECT_TRUE(folder_unchanged());
    EXPECT_EQ(restarts_, 0);
  }

  // A key that is not a minisign key refuses every download.
  publish("0.2.0", "/pkg/any-key", sig, as_file(file));
  // check still succeeds with this key; the key is only refused at install, as the asserts below
  // expect.
  auto bad_key = make_updater("bm90IGEga2V5");
  auto found = bad_key.check();
  ASSERT_TRUE(found && *found);
  auto r = bad_key.download_and_install(**found, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("the configured public key is not valid"), std::string::npos);
  EXPECT_TRUE(folder_unchanged());
}

// The manifest offers the package only to other platforms. The check must fail before any package
// request, and the folder must stay as it was.
TEST_F(UpdaterServerTest, ManifestWithoutThisPlatformDownloadsNothing) {
  auto file = package_file("for-windows", new_package(1000));
  server().route("/pkg/win", {{"file", file.string()}});
  server().route(
      "/latest/updater-linux.json",
      {{"json",
        {{"version", "0.2.0"},
         {"platforms",
          {{"windows-x86_64", {{"url", server().base() + "/pkg/win"}, {"signature", sign(file)}}},
           {"darwin-aarch64",
            {{"url", server().base() + "/pkg/win"}, {"signature", sign(file)}}}}}}}});
  Commands cmds(std::make_shared<const Updater>(make_updater()));
  auto r = cmds.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The release manifest has no package for linux-" + std::string(arch()));
  EXPECT_FALSE(downloaded("/pkg/win"));
  EXPECT_TRUE(folder_unchanged());
}

TEST_F(UpdaterServerTest, NeverUsesPlainHttpNotEvenAfterARedirect) {
  const std::string http_base = server().info["http_base"];
  const std::string package = new_package(20000);
  auto file = package_file("new-over-http", package);
  const std::string sig = sign(file);
  server().route("/pkg/plain", {{"file", file.string()}});
  // Plain-http requests are logged with the "http: " prefix; any count above zero means something
  // left HTTPS.
  auto plain_requests = [&] {
    size_t n = 0;
    for (const auto& r : server().requests()) n += r.starts_with("http: ");
    return n;
  };

  // The manifest moved to plain http.
  server().route("/latest/updater-linux.json",
                 {{"status", 302}, {"location", http_base + "/latest/updater-linux.json"}});
  auto check = make_updater().check();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), std::string(kInsecureEndpoint));

  // The package moved to plain http (a 307 and a 301 leg first, on https).
  server().route("/pkg/moved", {{"status", 307}, {"location", "/pkg/moved-again"}});
  server().route("/pkg/moved-again", {{"status", 301}, {"location", http_base + "/pkg/plain"}});
  // Chain: /pkg/start 302, then /pkg/moved 307, then /pkg/moved-again 301 to the http server. The
  // download stops at the http hop, so moved-again is requested but the plain server never is.
  publish("0.2.0", "/pkg/start", sig, {{"status", 302}, {"location", "/pkg/moved"}});
  auto u = make_updater();
  auto found = u.check();
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  auto r = u.download_and_install(**found, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The update package must be downloaded over a secure protocol like `https`; nothing "
            "was installed.");
  EXPECT_TRUE(downloaded("/pkg/moved-again"));
  EXPECT_EQ(plain_requests(), 0u);
  EXPECT_TRUE(folder_unchanged());
  EXPECT_EQ(restarts_, 0);

  // The same redirects ending on https install the package.
  server().route("/pkg/moved-again", {{"status", 308}, {"location", "/pkg/plain"}});
  ASSERT_TRUE(u.download_and_install(**found, nullptr));
  EXPECT_EQ(read_file(exe_), package);
  EXPECT_EQ(plain_requests(), 0u);
}

TEST_F(UpdaterServerTest, PutsThePreviousVersionBackWhenTheNewOneCannotStart) {
  const std::string package = new_package(20000);
  auto file = package_file("new-that-fails", package);
  publish("0.2.0", "/pkg/fails", sign(file), {{"file", file.string()}});
  auto u = make_updater();
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  Json settings = {{"endpoints", {server().base() + "/latest/updater-{{target}}.json"}},
                   {"pubkey", server().info["pubkey"]}};
  Options opts;
  opts.ca_file = server().ca_file();
  opts.executable = exe_;
  // A non-empty answer reports that the new version failed to start. folder_unchanged then shows
  // that kOld is back and no backup remains.
  opts.restart = [this] {
    // The new file is in place while the restart runs.
    EXPECT_NE(read_file(exe_), kOld);
    return std::string("it ended at once with exit status 127");
  };
  auto failing = Updater::create(settings, "0.1.11", opts);
  ASSERT_TRUE(failing);
  auto r = failing->download_and_install(**found, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The new version could not start (it ended at once with exit status 127); the "
            "previous version was put back.");
  EXPECT_TRUE(folder_unchanged());
}

// Another copy downloads slowly. A check during that download must leave its file alone; after the
// copy is killed, the next check removes it.
TEST_F(UpdaterServerTest, ADownloadCutShortByAKillIsRemovedByTheNextCheck) {
  publish_slow("/pkg/killed");
  pid_t copy = run_copy([this] { return download_in_copy(); });
  auto file = staged_file();
  ASSERT_TRUE(file) << "the other copy's download did not begin";
  // Still being written by the other copy: the sweep of a check leaves it.
  ASSERT_TRUE(make_updater().check());
  EXPECT_TRUE(fs::exists(*file));
  ::kill(copy, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(fs::exists(*file)) << "left behind by the kill";
  ASSERT_TRUE(make_updater().check());
  EXPECT_TRUE(folder_unchanged());
}

TEST_F(UpdaterServerTest, TheEndOfTheProgramEndsItsDownloadAndRemovesItsFile) {
  publish_slow("/pkg/quit");
  // What the end of the program does in a copy of its own: abandon_downloads() for ever
  // refuses downloads in the process that calls it.
  pid_t copy = run_copy([this] {
    auto found = make_updater().check();
    if (!found || !*found) return 2;
    // The copy ends as the program does, with its download thread still there: what that
    // thread uses is never freed.
    auto* u = new Updater(make_updater());
    auto* result = new std::promise<std::string>();
    // The update is captured by copy, so the thread does not depend on `found` outliving this
    // scope.
    std::thread([u, result, update = **found] {
      auto r = u->download_and_install(update, nullptr);
      result->set_value(r ? "installed" : r.error());
    }).detach();
    if (!staged_file()) return 3;
    abandon_downloads();
    // Checked right after abandon_downloads, before the download thread answers: the staged file
    // must already be gone.
    if (!folder_unchanged()) return 4;
    auto answer = result->get_future();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 5;
    if (answer.get() != "Cannot install the update: the program is ending.") return 6;
    // After abandon_downloads, even a new staging beside the executable must be refused.
    if (StagedPackage::create(exe_)) return 7;
    return folder_unchanged() ? 0 : 8;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the step that returns this status in the test";
  EXPECT_TRUE(folder_unchanged());
}

// held() counts the updates Commands keeps by rid. Each check lets go of the previous one,
// whatever it finds, so an older rid becomes invalid.
TEST_F(UpdaterServerTest, ResourcesOfChecksAreLetGo) {
  auto file = package_file("held", new_package(20000));
  publish("0.2.0", "/pkg/held", sign(file), {{"file", file.string()}});
  Commands cmds(std::make_shared<const Updater>(make_updater()));
  auto first = cmds.check();
  auto second = cmds.check();
  ASSERT_TRUE(first && second && second->is_object());
  EXPECT_EQ(cmds.held(), 1u);  // only the latest check's update
  EXPECT_FALSE(cmds.download_and_install({{"rid", (*first)["rid"]}}, nullptr));

  // close releases the update by its rid, after which that rid is refused like any unknown one.
  ASSERT_TRUE(cmds.close({{"rid", (*second)["rid"]}}));
  EXPECT_EQ(cmds.held(), 0u);
  auto gone = cmds.download_and_install({{"rid", (*second)["rid"]}}, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "resource id " + (*second)["rid"].dump() + " is invalid");

  // A check that finds nothing, or fails, lets the earlier one go too.
  ASSERT_TRUE(cmds.check());
  EXPECT_EQ(cmds.held(), 1u);
  server().route("/latest/updater-linux.json", {{"status", 204}});
  ASSERT_TRUE(cmds.check());
  EXPECT_EQ(cmds.held(), 0u);
  publish("0.2.0", "/pkg/held", sign(file), {{"file", file.string()}});
  ASSERT_TRUE(cmds.check());
  EXPECT_EQ(cmds.held(), 1u);
  server().route("/latest/updater-linux.json", {{"status", 500}});
  EXPECT_FALSE(cmds.check());
  EXPECT_EQ(cmds.held(), 0u);
  EXPECT_TRUE(folder_unchanged());
}

}  // namespace
