// The updater's settings, notices and install step (the network side is in
// tests/integration/updater_server_test.cpp).
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/updater_files.h"

namespace {

using namespace qm;
using namespace qm::updater;
namespace fs = std::filesystem;

Json settings_with(Json endpoints) {
  return {{"endpoints", std::move(endpoints)},
          {"pubkey", "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjg1NkY2OTc1RUIzQzYyNQpSV1FseHJ"
                     "OZWwvWldhRmVoRzllcU5rM1FiZzBjSlcxdkdPOVpGMHZRUHlOTjlObTYzUndWcXNHego="},
          {"windows", {{"installMode", "passive"}}}};
}

using qm::testing::read_file;
using qm::testing::write_file;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qm-updater-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path), {}));
  }
  fs::path path;
};

TEST(UpdaterSettings, AcceptsOnlyHttpsEndpoints) {
  const std::string insecure(kInsecureEndpoint);
  struct Case {
    Json endpoints;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"https://updates.example/latest/updater-{{target}}.json"}, ""},
      {{"HTTPS://updates.example/x.json"}, ""},
      {{"http://updates.example/latest/updater-{{target}}.json"}, insecure},
      {{"HTTP://updates.example/x.json"}, insecure},
      {{"ftp://updates.example/x.json"}, insecure},
      {{"file:///srv/updater.json"}, insecure},
      {{"https://a.example/x.json", "http://b.example/x.json"}, insecure},
      {{"updates.example/x.json"}, "The configured updater endpoint is not a valid URL"},
      {Json::array(), "The updater has no endpoints configured"},
      {{42}, "The configured updater endpoint is not a text"},
  };
  for (const auto& c : cases) {
    auto u = Updater::create(settings_with(c.endpoints), "0.1.11");
    if (c.error.empty()) {
      EXPECT_TRUE(u) << c.endpoints.dump() << ": " << u.error();
    } else {
      ASSERT_FALSE(u) << c.endpoints.dump();
      EXPECT_EQ(u.error().substr(0, c.error.size()), c.error) << c.endpoints.dump();
    }
  }
  EXPECT_EQ(insecure, "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_FALSE(Updater::create(Json(nullptr), "0.1.11"));
  EXPECT_FALSE(Updater::create(settings_with({"https://a.example/"}), "0.1"));
}

TEST(UpdaterSettings, FillsThePlaceholdersBeforeEachCheck) {
  auto u = Updater::create(
      settings_with({"https://u.example/latest/updater-{{target}}.json",
                     "https://u.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}"
                     "?t={{target}}"}),
      "0.1.11");
  ASSERT_TRUE(u) << u.error();
  auto urls = u->endpoint_urls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "https://u.example/latest/updater-linux.json");
  EXPECT_EQ(urls[1], "https://u.example/linux/" + std::string(arch()) + "/0.1.11/bin?t=linux");
#if defined(__x86_64__)
  EXPECT_EQ(arch(), "x86_64");
#endif
}

TEST(UpdaterProgress, PayloadsAsThePageReadsThem) {
  EXPECT_EQ(progress_payload({Progress::Kind::Started, 1234, 0}).dump(),
            R"({"event":"Started","data":{"contentLength":1234}})");
  EXPECT_EQ(progress_payload({Progress::Kind::Started, std::nullopt, 0}).dump(),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(progress_payload({Progress::Kind::Chunk, std::nullopt, 16384}).dump(),
            R"({"event":"Progress","data":{"chunkLength":16384}})");
  EXPECT_EQ(progress_payload({Progress::Kind::Finished, std::nullopt, 0}).dump(),
            R"({"event":"Finished"})");
}

TEST(UpdaterInstall, ReplacesTheExecutableInOneStep) {
  TempDir dir;
  auto exe = dir.path / "quillmote";
  write_file(exe, "old program");
  ::chmod(exe.c_str(), 0750);
  struct stat before{};
  ::stat(exe.c_str(), &before);

  std::string package = "\x7f" "ELF" + std::string(100000, 'n');
  ASSERT_TRUE(replace_executable(exe, package));
  EXPECT_EQ(read_file(exe), package);
  struct stat after{};
  ::stat(exe.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed in, not the old one rewritten
  EXPECT_EQ(dir.entries(), 1u);            // no temporary file left behind
}

TEST(UpdaterInstall, RefusesWhatIsNotAProgramAndFailsCleanly) {
  TempDir dir;
  auto exe = dir.path / "quillmote";
  write_file(exe, "old program");
  ::chmod(exe.c_str(), 0755);
  Options options;
  options.executable = exe;
  auto u = Updater::create(settings_with({"https://u.example/x.json"}), "0.1.11", options);
  ASSERT_TRUE(u);
  auto r = u->install("#!/bin/sh\nrm -rf ~\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update package is not a Linux program; nothing was installed.");
  EXPECT_EQ(read_file(exe), "old program");

  // A folder that does not exist: nothing is created anywhere.
  auto missing = dir.path / "gone" / "quillmote";
  auto r2 = replace_executable(missing, "\x7f" "ELF");
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().find("cannot create a file in " + (dir.path / "gone").string()),
            std::string::npos)
      << r2.error();
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(UpdaterCommands, RefusesUnknownResources) {
  auto u = Updater::create(settings_with({"https://u.example/x.json"}), "0.1.11");
  ASSERT_TRUE(u);
  Commands cmds(std::make_shared<const Updater>(std::move(*u)));
  auto none = cmds.download_and_install({{"rid", 7}, {"onEvent", 1}}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "resource id 7 is invalid");
  EXPECT_FALSE(cmds.download_and_install({{"onEvent", 1}}, nullptr));
  EXPECT_FALSE(cmds.download_and_install({{"rid", "7"}}, nullptr));
  EXPECT_FALSE(cmds.download_and_install(Json(nullptr), nullptr));
}

}  // namespace
