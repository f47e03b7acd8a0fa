// The deep-link facility against the real xdg-utils, in a throw-away session (own XDG folders).
#include "shell/linux/deep_link_xdg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qm::shell {
namespace {

DeepLinkConfig config(std::filesystem::path exe = "/opt/quillmote/quillmote") {
  return {{"quillmote"}, "dev.quillmote.desktop", "Quillmote", std::move(exe)};
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(DeepLinkXdg, LaunchLinksAreTheArgumentsOfOurScheme) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> links;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--verbose"}, std::nullopt},
      {{"https://example.com/?token=x"}, std::nullopt},
      {{"quillmote://cb?token=abc"}, std::vector<std::string>{"quillmote://cb?token=abc"}},
      {{"QUILLMOTE://cb?error=a b"}, std::vector<std::string>{"quillmote://cb?error=a%20b"}},
      {{"x", "quillmote:a", "quillmote://b"},
       std::vector<std::string>{"quillmote:a", "quillmote://b"}},
      {{"quillmote"}, std::nullopt},
  };
  for (const auto& c : cases) {
    XdgDeepLinks links(config(), c.args);
    EXPECT_EQ(links.get_current(), c.links) << (c.args.empty() ? "" : c.args[0]);
  }
  XdgDeepLinks links(config(), {"quillmote://first"});
  links.set_current({"quillmote://second"});
  EXPECT_EQ(links.get_current(), std::vector<std::string>{"quillmote://second"});
}

TEST(DeepLinkXdg, ExecLineQuotesThePath) {
  EXPECT_EQ(desktop_exec_line("/opt/quillmote/quillmote"), "/opt/quillmote/quillmote %u");
  EXPECT_EQ(desktop_exec_line("/opt/q%u"), "/opt/q%%u %u");
  EXPECT_EQ(desktop_exec_line("/a b/c"), "\"/a b/c\" %u");
  // " ` $ \ get a backslash (itself escaped in the file), % is doubled.
  EXPECT_EQ(desktop_exec_line("/x\"y`z$w\\v%u"), "\"/x\\\\\"y\\\\`z\\\\$w\\\\\\\\v%%u\" %u");
}

TEST(DeepLinkXdg, RegisterMakesUsTheDefaultHandler) {
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data) << "run inside headless-session";
  XdgDeepLinks links(config("/opt/quill mote/quillmote"), {});
  auto r = links.register_all();
  ASSERT_TRUE(r) << r.error();
  std::ifstream f(std::filesystem::path(data) / "applications" / "dev.quillmote.desktop.desktop");
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(),
            "[Desktop Entry]\nType=Application\nName=Quillmote\n"
            "Exec=\"/opt/quill mote/quillmote\" %u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/quillmote;\n");
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/quillmote"),
            "dev.quillmote.desktop.desktop");
  // Registered already: nothing to do, xdg-mime is not even needed.
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto again = links.register_all();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(again) << again.error();
  // No temporary file is left behind.
  int files = 0;
  for (auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(data) / "applications")) {
    files += e.path().extension() == ".desktop";
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 1);
}

TEST(DeepLinkXdg, MissingToolIsAnError) {
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  XdgDeepLinks links(config(), {});
  auto r = links.register_all();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "xdg-mime not found (install xdg-utils)");
}

TEST(DeepLinkXdg, RelativeProgramPathIsRefused) {
  XdgDeepLinks links(config("quillmote"), {});
  EXPECT_FALSE(links.register_all());
}

}  // namespace
}  // namespace qm::shell
