// The build-time application context: identity, window, icon, facility settings and the
// access grants as the shell sees them.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "config/app_context.h"
#include "config/deployment.h"
#include "platform/base64.h"

namespace qm {
namespace {

// The only asset's bytes. Later tests compare its address with what the context holds to check
// that the bytes are referred to, not copied.
constexpr std::array<uint8_t, 4> kIndexBytes = {0x1b, 0x02, 0x00, 0xf8};

// One page and one global CSP hash entry, with no per-page hashes.
WebAssets sample_assets() {
  return WebAssets({{"/index.html", std::span<const uint8_t>(kIndexBytes)}},
                   {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"});
}

// The context is built once per suite and shared read-only by every test. It is held behind a
// static pointer because SetUpTestSuite runs before any fixture object exists.
class ContextTest : public ::testing::Test {
 protected:
  // build_context takes the assets by value; WebAssetsAreMovedInUnchanged checks that the page
  // bytes still point at kIndexBytes.
  static void SetUpTestSuite() { ctx_ = new AppContext(build_context(sample_assets())); }
  static void TearDownTestSuite() {
    delete ctx_;
    ctx_ = nullptr;
  }
  static const AppContext& ctx() { return *ctx_; }
  static const AccessControl& acl() { return ctx_->access_control; }

 private:
  static AppContext* ctx_;
};
AppContext* ContextTest::ctx_ = nullptr;

// Configuration and package identity must agree, and the version must have no pre-release or build
// parts.
TEST_F(ContextTest, IdentityAndPackage) {
  const auto& c = ctx().configuration;
  EXPECT_EQ(c.product_name, "Quillmote");
  EXPECT_EQ(c.version, "0.1.11");
  EXPECT_EQ(c.identifier, "dev.quillmote.desktop");
  const auto& p = ctx().package;
  EXPECT_EQ(p.name, "Quillmote");
  EXPECT_EQ(p.version, (SemVer{0, 1, 11, {}, {}}));
  EXPECT_TRUE(p.version.pre_release.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.authors, "Quillmote");
  EXPECT_EQ(p.code_name, "quillmote");
  // The length is in bytes of UTF-8, so the three-byte dash checked next counts as three.
  EXPECT_EQ(p.description.size(), 107u);
  EXPECT_NE(p.description.find("desktop \xE2\x80\x94 record"), std::string_view::npos);
}

// There is exactly one window, and window("main") returns a pointer into window_list itself. An
// unknown label gives nullptr.
TEST_F(ContextTest, OneMainWindow) {
  const auto& windows = ctx().configuration.application.window_list;
  ASSERT_EQ(windows.size(), 1u);
  const WindowDefinition* w = ctx().window("main");
  ASSERT_EQ(w, &windows[0]);
  EXPECT_EQ(ctx().window("settings"), nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Quillmote");
  EXPECT_EQ(w->width, 460.0);
  EXPECT_EQ(w->height, 640.0);
  EXPECT_EQ(w->min_width, 380.0);
  EXPECT_EQ(w->min_height, 520.0);
  // All optional size limits and positions are unset.
  EXPECT_FALSE(w->max_width || w->max_height || w->x || w->y);
  EXPECT_TRUE(w->center && w->resizable && w->maximizable && w->decorations && w->visible &&
              w->focus);
  EXPECT_FALSE(w->always_on_top || w->skip_taskbar || w->fullscreen || w->maximized ||
               w->transparent);
}

// 32 × 32 pixels at 4 bytes each gives 4096 bytes. px reads row-major, so px(16, 16) starts at
// byte (16 × 32 + 16) × 4 = 2112.
TEST_F(ContextTest, DefaultIconIsTheAccentDisc) {
  ASSERT_TRUE(ctx().default_window_icon.has_value());
  const ConstRgbaImage& icon = *ctx().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int row, int col) {
    const uint8_t* p = &icon.rgba[(row * 32 + col) * 4];
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(16, 16), (std::array<uint8_t, 4>{194, 101, 42, 255}));

  // Every pixel is either fully opaque in the one accent colour or all zeros. min_rc and max_rc
  // track the bounding box of the opaque pixels over both axes.
  int opaque = 0, min_rc = 32, max_rc = -1;
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      auto p = px(r, c);
      if (p[3] == 255) {
        ++opaque;
        EXPECT_EQ(p, (std::array<uint8_t, 4>{194, 101, 42, 255})) << r << "," << c;
        min_rc = std::min({min_rc, r, c});
        max_rc = std::max({max_rc, r, c});
        // Swapping row and column must give the same pixel, so the disc is symmetric about the
        // diagonal.
        EXPECT_EQ(px(c, r), p) << "disc is symmetric";
      } else {
        EXPECT_EQ(p, (std::array<uint8_t, 4>{0, 0, 0, 0})) << r << "," << c;
      }
    }
  }
  // 740 opaque pixels, with the box from 1 to 30, leave the border ring fully transparent.
  EXPECT_EQ(opaque, 740);
  EXPECT_EQ(min_rc, 1);  // the outermost ring stays empty
  EXPECT_EQ(max_rc, 30);
  EXPECT_FALSE(ctx().tray_icon.has_value());
}

// No CSP, no prototype freezing, no asset protocol and no tray icon. The dev server and the built
// frontend directory are fixed, along with the packaging icon list in order.
TEST_F(ContextTest, SecurityBuildAndPackaging) {
  const auto& app = ctx().configuration.application;
  EXPECT_FALSE(app.security.csp || app.security.dev_csp);
  EXPECT_FALSE(app.security.freeze_prototype);
  EXPECT_FALSE(app.security.asset_protocol_enabled);
  EXPECT_EQ(app.security.pattern, BridgePattern::Plain);
  EXPECT_FALSE(app.tray_icon.has_value());

  const auto& build = ctx().configuration.build;
  ASSERT_TRUE(build.dev_url.has_value());
  EXPECT_EQ(build.dev_url->scheme(), "http");
  EXPECT_EQ(build.dev_url->host(), "localhost");
  EXPECT_EQ(build.dev_url->port(), 1420);
  EXPECT_EQ(build.dev_url->path(), "/");
  EXPECT_EQ(build.frontend.kind, FrontendLocation::Kind::Directory);
  EXPECT_EQ(build.frontend.directory, "../dist");
  EXPECT_FALSE(build.frontend.address.has_value());

  EXPECT_EQ(
      ctx().configuration.packaging.icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
}

// find returns a view over the original array: the same data pointer and size. An unknown path
// gives nullopt.
TEST_F(ContextTest, WebAssetsAreMovedInUnchanged) {
  const WebAssets& a = ctx().web_assets;
  auto index = a.find("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->data(), kIndexBytes.data());  // referred to, not copied
  EXPECT_EQ(index->size(), kIndexBytes.size());
  EXPECT_FALSE(a.find("/missing.js").has_value());
  ASSERT_EQ(a.global_csp_hashes().size(), 1u);
  EXPECT_EQ(a.global_csp_hashes()[0].size(), 53u);
  EXPECT_TRUE(a.page_csp_hashes("/index.html").empty());
}

// Exactly two facilities have settings. Lookup is by exact key, so "updater " with a trailing
// space misses.
TEST_F(ContextTest, FacilitySettingsLookups) {
  const FacilitySettings& fs = ctx().configuration.facility_settings;
  EXPECT_EQ(fs.size(), 2u);
  for (const char* none : {"opener", "store", "process", "single-instance", "updater "})
    EXPECT_EQ(fs.find(none), nullptr) << none;

  const Json* deep_link = fs.find("deep-link");
  ASSERT_NE(deep_link, nullptr);
  EXPECT_EQ(*deep_link, Json::parse(R"({"desktop":{"schemes":["quillmote"]}})"));

  const Json* updater = fs.find("updater");
  ASSERT_NE(updater, nullptr);
  std::vector<std::string> members;
  // Iterating with begin/end checks the member order as well as the member names.
  for (auto it = updater->begin(); it != updater->end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(updater->at("windows"), Json::parse(R"({"installMode":"passive"})"));
  ASSERT_EQ(updater->at("endpoints").size(), 1u);
  // The single endpoint is the deployment's update endpoint text, unfilled.
  EXPECT_EQ(updater->at("endpoints")[0], std::string(deployment::update_endpoint()));
}

// The key is base64 of a text file: a comment line, a newline, then a base64 key line with an
// optional trailing newline. Decoded, that line is 42 bytes: the "Ed" tag, an 8-byte key id and
// the 32-byte Ed25519 key.
TEST_F(ContextTest, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string key = ctx().configuration.facility_settings.find("updater")->at("pubkey");
  ASSERT_EQ(key.size(), 152u);
  auto file = base64_decode(key);
  ASSERT_TRUE(file.has_value()) << file.error();
  std::string text(file->begin(), file->end());
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
  std::string key_line = text.substr(nl + 1);
  if (key_line.ends_with('\n')) key_line.pop_back();
  auto raw = base64_decode(key_line);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ((*raw)[0], 'E');
  EXPECT_EQ((*raw)[1], 'd');
}

// Filling the template for linux, x86_64 and deb must give an https address ending in the linux
// manifest path.
TEST_F(ContextTest, UpdateEndpointIsHttpsAndFillsToTheLinuxManifest) {
  const std::string endpoint =
      ctx().configuration.facility_settings.find("updater")->at("endpoints")[0];
  EXPECT_NE(endpoint.find("{{target}}"), std::string::npos);
  auto url = parse_url(fill_endpoint_placeholders(endpoint, "linux", "0.1.11", "x86_64", "deb"));
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_FALSE(url->host().empty());
  EXPECT_EQ(url->path(), "/latest/updater-linux.json");

  // Known placeholders are replaced wherever they appear. An unknown placeholder or an unclosed
  // one is left as written.
  EXPECT_EQ(fill_endpoint_placeholders("https://h/{{target}}/{{arch}}/{{current_version}}/"
                                       "{{bundle_type}}/{{unknown}}{{target",
                                       "linux", "1.2.3", "x86_64", "deb"),
            "https://h/linux/x86_64/1.2.3/deb/{{unknown}}{{target");
}

// The base address must be https, with a host and nothing else: no credentials, path, query or
// fragment. It also must not end in '/', since command paths are appended to it.
TEST(Deployment, ServiceBaseAddressIsHttpsSchemeAndHostOnly) {
  auto url = parse_url(deployment::api_base_url());
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_FALSE(url->host().empty());
  EXPECT_FALSE(url->has_credentials());
  EXPECT_EQ(url->path(), "/");
  EXPECT_FALSE(url->query() || url->fragment());
  EXPECT_FALSE(deployment::api_base_url().ends_with('/'));  // paths are appended to it
}

// The map is ordered, so begin and rbegin give the lexically first and last keys. The per-facility
// counts must sum to 118, and every key has one grant for local content in the "main" window only.
TEST_F(ContextTest, GrantsHold118KeysEachWithTheSameGrant) {
  const auto& granted = acl().granted_commands;
  ASSERT_EQ(granted.size(), 118u);
  EXPECT_EQ(granted.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(granted.rbegin()->first, "plugin:window|title");
  std::map<std::string, int> per_facility;
  for (const auto& [key, grants] : granted) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    size_t bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // "plugin:" is 7 characters, so the facility is the text between it and '|'. For
    // "plugin:app|version", bar is 10 and the facility is "app".
    ++per_facility[key.substr(7, bar - 7)];
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& g = grants[0];
    EXPECT_EQ(g.origin.kind, CommandOrigin::Kind::LocalContent) << key;
    ASSERT_EQ(g.window_patterns.size(), 1u) << key;
    EXPECT_EQ(g.window_patterns[0].pattern(), "main") << key;
    EXPECT_TRUE(g.webview_patterns.empty()) << key;
    EXPECT_FALSE(g.scope_ref.has_value()) << key;
  }
  EXPECT_EQ(per_facility, (std::map<std::string, int>{{"app", 8},
                                                      {"deep-link", 1},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"opener", 2},
                                                      {"path", 8},
                                                      {"process", 1},
                                                      {"resources", 1},
                                                      {"store", 14},
                                                      {"tray", 12},
                                                      {"updater", 4},
                                                      {"webview", 4},
                                                      {"window", 32}}));
  // No forbidden entries or grant scopes, and the program's own commands are not gated.
  EXPECT_TRUE(acl().forbidden_commands.empty());
  EXPECT_TRUE(acl().grant_scopes.empty());
  EXPECT_FALSE(acl().gates_app_commands);

  std::set<std::string> manifests;
  for (const auto& [name, m] : acl().manifests) manifests.insert(name);
  EXPECT_EQ(manifests, (std::set<std::string>{
                           "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                           "core:resources", "core:tray", "core:webview", "core:window",
                           "deep-link", "opener", "process", "store", "updater"}));
  EXPECT_EQ(acl().manifests.at("core").default_set.size(), 9u);
}

// authorize returns a value on success. These names each hold a grant for local content in "main".
TEST_F(ContextTest, AuthorizeFromTheMainWindow) {
  const auto local = CommandOrigin::local();
  for (const char* allowed :
       {"plugin:window|show", "plugin:window|hide", "plugin:window|close",
        "plugin:window|set_focus", "plugin:window|internal_toggle_maximize",
        "plugin:process|restart", "plugin:store|get_store", "plugin:updater|download_and_install",
        "plugin:deep-link|get_current", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:app|version", "plugin:opener|open_url", "plugin:resources|close"}) {
    EXPECT_TRUE(acl().authorize(allowed, "main", local).has_value()) << allowed;
  }
  // Names without a grant, malformed names, a trailing space or a wrong case are all refused with
  // the same message built from the name.
  for (const char* refused :
       {"plugin:window|minimize", "plugin:window|center", "plugin:window|create",
        "plugin:window|destroy", "plugin:process|exit", "plugin:deep-link|register",
        "plugin:deep-link|unregister", "plugin:single-instance|anything",
        "plugin:", "plugin:window|show ", "plugin:Window|show"}) {
    auto r = acl().authorize(refused, "main", local);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error(), std::string("Command ") + refused + " not allowed by ACL");
  }
}

// Window labels match the pattern exactly: case, suffixes, empty and "*" all miss. A remote origin
// does not match a grant for local content.
TEST_F(ContextTest, OtherWindowsAndRemotePagesMatchNoGrant) {
  for (const char* label : {"settings", "Main", "main2", "", "*"}) {
    auto r = acl().authorize("plugin:window|show", label, CommandOrigin::local());
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error(), "Command plugin:window|show not allowed by ACL");
  }
  auto remote = acl().authorize("plugin:event|listen", "main",
                                CommandOrigin::remote("https://evil.example/"));
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), "Command plugin:event|listen not allowed by ACL");
}

// Names that are absent from the grants are still authorized for any window and origin while
// gates_app_commands is false.
TEST_F(ContextTest, OwnCommandsAreNotGated) {
  for (const char* own : {"start_recording", "stop_and_transcribe", "cancel_recording",
                          "is_recording", "get_settings", "set_settings", "get_token", "set_token",
                          "clear_token", "open_login", "api_get", "api_post"}) {
    EXPECT_EQ(acl().granted_commands.count(own), 0u) << own;
    EXPECT_TRUE(acl().authorize(own, "main", CommandOrigin::local()).has_value()) << own;
    EXPECT_TRUE(acl().authorize(own, "other", CommandOrigin::remote("https://x/")).has_value())
        << own;
  }
  // With the gate on, an own command needs a grant like any other.
  AccessControl gated = acl();
  gated.gates_app_commands = true;
  EXPECT_EQ(gated.authorize("get_token", "main", CommandOrigin::local()).error(),
            "Command get_token not allowed by ACL");
}

// A grant for a remote origin admits only addresses that match its pattern, and local content does
// not satisfy it. A forbidden entry overrides an existing grant.
TEST_F(ContextTest, ForbiddenAndRemoteGrantsAreHonoured) {
  // The program's own value has neither; this checks the check itself.
  AccessControl ac = acl();
  CommandGrant remote;
  remote.origin = {CommandOrigin::Kind::RemoteUrl,
                   *WildcardPattern::compile("https://ok.example/*")};
  remote.window_patterns.push_back(*WildcardPattern::compile("main"));
  ac.granted_commands["plugin:window|minimize"] = {remote};
  EXPECT_TRUE(ac.authorize("plugin:window|minimize", "main",
                           CommandOrigin::remote("https://ok.example/page"))
                  .has_value());
  EXPECT_FALSE(ac.authorize("plugin:window|minimize", "main",
                            CommandOrigin::remote("https://bad.example/page"))
                   .has_value());
  EXPECT_FALSE(ac.authorize("plugin:window|minimize", "main", CommandOrigin::local()).has_value());

  ac.forbidden_commands["plugin:window|show"] = ac.granted_commands.at("plugin:window|show");
  EXPECT_FALSE(ac.authorize("plugin:window|show", "main", CommandOrigin::local()).has_value());
}

// Only the opener has a scope, with four allow patterns and no deny list. Addresses are parsed and
// their serialized form is matched, so the upper-case https address passes, and an address that
// does not parse is refused.
TEST_F(ContextTest, OpenerScope) {
  ASSERT_EQ(acl().facility_scopes.size(), 1u);
  const ScopeLists& opener = acl().facility_scopes.at("opener");
  EXPECT_EQ(opener.allow,
            (std::vector<Json>{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                               Json{{"url", "http://*"}}, Json{{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());

  const std::pair<const char*, bool> rows[] = {
      {"https://api.quillmote.dev/auth/google/start", true},
      {"HTTPS://Example.COM", true},  // judged by its serialization
      {"http://localhost:1420/", true},
      {"mailto:help@example.com", true},
      {"tel:+84123456789", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"quillmote://auth?token=x", false},
      {"https://[::1", false},  // does not parse
      {"", false},
  };
  for (auto [url, allowed] : rows) EXPECT_EQ(acl().opener_allows(url), allowed) << url;
}

// The startup-thread variant returns the same context that build_context gives.
TEST(ContextThread, BuildsTheContextOnItsOwnThread) {
  AppContext ctx = build_context_on_startup_thread(sample_assets());
  EXPECT_EQ(ctx.configuration.identifier, "dev.quillmote.desktop");
  EXPECT_EQ(ctx.access_control.granted_commands.size(), 118u);
  EXPECT_TRUE(ctx.web_assets.find("/index.html").has_value());
}

// Throws the build error so that the failure path of the startup-thread build can be exercised.
AppContext failing_body(WebAssets) { throw ContextBuildError("built-in value does not parse"); }

// The threadsafe style re-executes the test binary for the death test, which suits a build that
// runs on its own thread. The build failure must end the process with code 101 and this message on
// stderr.
TEST(ContextThreadDeathTest, AFailedBuildEndsStartUpWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_startup_thread(sample_assets(), failing_body),
              ::testing::ExitedWithCode(101), "generated context failed during its creation");
}

}  // namespace
}  // namespace qm
