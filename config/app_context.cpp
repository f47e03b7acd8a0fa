/*
 * Assembles the program's fixed context from compile-time constants: the one window, the build
 * addresses, the packaging icons, the deep-link and updater settings, the package details, a 32 ×
 * 32 icon computed at compile time, and the access grants. The dev address and the version are
 * parsed while building, and a parse failure throws ContextBuildError, so no partial context is
 * returned. fill_endpoint_placeholders substitutes the update endpoint's placeholders in one
 * left-to-right scan.
 */
#include "config/app_context.h"

#include <array>

#include "config/context_errors.h"
#include "config/deployment.h"
#include "config/disc_icon.h"

namespace qm {
namespace {

constexpr std::string_view kProductName = "Quillmote";
constexpr std::string_view kVersion = "0.1.11";
constexpr std::string_view kIdentifier = "dev.quillmote.desktop";
constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kAuthors = "Quillmote";
constexpr std::string_view kDescription =
    "Quillmote desktop \xE2\x80\x94 record with a hotkey, transcribe via the Quillmote API, "
    "paste into the focused field.";
constexpr std::string_view kCodeName = "quillmote";

// The default window icon: the disc of disc_icon.h at 32 × 32, with hard edges.
constexpr uint32_t kIconSize = 32;
// Evaluated at compile time. px starts all zero, so pixels off the disc stay fully transparent;
// one sample per pixel gives alpha 255 on the disc.
constexpr std::array<uint8_t, kIconSize * kIconSize * 4> make_icon() {
  std::array<uint8_t, kIconSize * kIconSize * 4> px{};
  paint_disc(px.data(), kIconSize, kDiscRed, kDiscGreen, kDiscBlue);
  return px;
}
// Static storage, so the span that build_context puts in ConstRgbaImage stays valid for the whole
// run.
constexpr auto kIconPixels = make_icon();

WindowDefinition main_window() {
  WindowDefinition w;
  w.label = "main";
  w.url = std::filesystem::path(std::string("index.html"));
  w.title = std::string(kProductName);
  w.width = 460.0;
  w.height = 640.0;
  w.min_width = 380.0;
  w.min_height = 520.0;
  w.center = true;
  return w;
}

FacilitySettings facility_settings() {
  FacilitySettings s;
  // The one scheme is kLinkScheme, the same constant the start uses before the context exists.
  s.insert("deep-link",
           Json{{"desktop", Json{{"schemes", Json::array({std::string(kLinkScheme)})}}}});
  Json updater = Json::object();
  // Stored with its placeholders unfilled; fill_endpoint_placeholders substitutes them later.
  updater["endpoints"] = Json::array({std::string(deployment::update_endpoint())});
  updater["pubkey"] = std::string(deployment::update_pubkey());
  updater["windows"] = Json{{"installMode", "passive"}};
  s.insert("updater", std::move(updater));
  return s;
}

}  // namespace

// Linear search that returns the first window with this label; the pointer lives as long as the
// context and an unchanged window_list.
const WindowDefinition* AppContext::window(std::string_view label) const {
  for (const auto& w : configuration.application.window_list)
    if (w.label == label) return &w;
  return nullptr;
}

AppContext build_context(WebAssets web_assets) {
  ConfigurationRecord config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.application.window_list.push_back(main_window());

  auto dev_url = parse_url(kDevUrl);
  if (!dev_url) throw_context_error("development server address", dev_url.error());
  config.build.dev_url = std::move(*dev_url);
  config.build.frontend.kind = FrontendLocation::Kind::Directory;
  config.build.frontend.directory = std::filesystem::path(std::string(kFrontendDist));

  config.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                            "icons/icon.icns", "icons/icon.ico"};
  config.facility_settings = facility_settings();

  PackageDetails package;
  package.name = std::string(kProductName);
  // config.version keeps the text; only the package gets the parsed form.
  auto version = parse_semver(std::string(kVersion));
  if (!version) throw_context_error("package version", version.error());
  package.version = std::move(*version);
  package.authors = kAuthors;
  package.description = kDescription;
  package.code_name = kCodeName;

  return AppContext{
      .configuration = std::move(config),
      .package = std::move(package),
      .default_window_icon = ConstRgbaImage{kIconSize, kIconSize, kIconPixels},
      .tray_icon = std::nullopt,
      .access_control = build_access_control(),
      .web_assets = std::move(web_assets),
  };
}

AppContext context_thread_main(WebAssets web_assets) {
  return build_context(std::move(web_assets));
}

std::string fill_endpoint_placeholders(std::string_view endpoint, std::string_view target,
                                       std::string_view current_version, std::string_view arch,
                                       std::string_view bundle_type) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", target},
      {"{{current_version}}", current_version},
      {"{{arch}}", arch},
      {"{{bundle_type}}", bundle_type},
  };
  std::string out;
  size_t i = 0;
  // At each position the keys are tried in order; a match appends its value and skips the key,
  // otherwise one character is copied. Values are never rescanned, and unknown "{{x}}" passes
  // through. Example: "a/{{arch}}/b" with arch "x86_64" gives "a/x86_64/b".
  while (i < endpoint.size()) {
    bool filled = false;
    for (auto [key, value] : fills) {
      if (endpoint.substr(i, key.size()) == key) {
        out += value;
        i += key.size();
        filled = true;
        break;
      }
    }
    if (!filled) out += endpoint[i++];
  }
  return out;
}

}  // namespace qm
