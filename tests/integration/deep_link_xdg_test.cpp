// The deep-link facility against the real xdg-utils, in a throw-away session (own XDG folders).
#include "shell/linux/deep_link_xdg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "tests/support/env_guard.h"
#include "tests/support/files.h"

namespace qm::shell {
namespace {

using qm::testing::read_file;

DeepLinkConfig config(std::filesystem::path exe = "/opt/quillmote/quillmote") {
  return {{"quillmote"},
          "dev.quillmote.desktop",
          "Quillmote",
          std::move(exe),
          "Dictation into the focused field",
          "dev.quillmote.desktop"};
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

TEST(DeepLinkXdg, LinkArgumentsAreWhatTheParserReadsAsOurScheme) {
  XdgDeepLinks links(config(), {});
  for (const char* a : {"quillmote://auth?token=x", "QUILLMOTE:x", "quillmote:", " \x01quillmote:x",
                        "quil\tlmote://x", "quillmote://[not a url", "qUiLlMoTe://x?token=a b"})
    EXPECT_TRUE(links.is_link_argument(a)) << a;
  for (const char* a : {"", "quillmote", "--token=quillmote:x",
                        "https://x/?quillmote:", "quillmotes://x", "x quillmote:y"})
    EXPECT_FALSE(links.is_link_argument(a)) << a;
}

TEST(DeepLinkXdg, ExecLineQuotesThePath) {
  EXPECT_EQ(desktop_exec_line("/opt/quillmote/quillmote"), "/opt/quillmote/quillmote %u");
  EXPECT_EQ(desktop_exec_line("/opt/q%u"), "/opt/q%%u %u");
  EXPECT_EQ(desktop_exec_line("/a b/c"), "\"/a b/c\" %u");
  // " ` $ \ get a backslash (itself escaped in the file), % is doubled.
  EXPECT_EQ(desktop_exec_line("/x\"y`z$w\\v%u"), "\"/x\\\\\"y\\\\`z\\\\$w\\\\\\\\v%%u\" %u");
  // Reading an entry back gives the program again.
  for (std::string p : {"/opt/quillmote/quillmote", "/opt/q%u", "/a b/c", "/x\"y`z$w\\v%u"}) {
    EXPECT_EQ(desktop_exec_program(desktop_exec_line(p)), std::filesystem::path(p)) << p;
  }
  EXPECT_EQ(desktop_exec_program("/usr/bin/quillmote"),
            std::filesystem::path("/usr/bin/quillmote"));
  EXPECT_EQ(desktop_exec_program("\"/a b/c %u"), std::nullopt);  // no closing quote
  EXPECT_EQ(desktop_exec_program(""), std::nullopt);
}

TEST(DeepLinkXdg, RegisterMakesUsTheDefaultHandler) {
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data) << "run inside headless-session";
  XdgDeepLinks links(config("/opt/quill mote/quillmote"), {});
  auto r = links.register_all();
  ASSERT_TRUE(r) << r.error();
  const std::string text =
      read_file(std::filesystem::path(data) / "applications" / "dev.quillmote.desktop.desktop");
  // The program's one entry: the link handler, hidden from the menu for a copy that is not
  // installed; an installation's entry shows in the menu.
  const std::string hidden = "NoDisplay=true\n";
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Quillmote\n"
            "Comment=Dictation into the focused field\nIcon=dev.quillmote.desktop\n"
            "Exec=\"/opt/quill mote/quillmote\" %u\nTerminal=false\n"
            "Categories=Utility;Accessibility;\n"
            "Keywords=dictation;speech;voice;transcription;microphone;\n"
            "MimeType=x-scheme-handler/quillmote;\n" +
                hidden);
  EXPECT_EQ(text.substr(0, text.size() - hidden.size()) + XdgDeepLinks::kInstalledMark + "\n",
            links.desktop_entry(true));
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/quillmote"),
            "dev.quillmote.desktop.desktop");
  // Registered already: nothing to do, xdg-mime is not even needed.
  testing::EnvGuard env;
  env.set("PATH", "/nonexistent");
  auto again = links.register_all();
  env.restore();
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

// A FIFO (which would block a plain open for ever), a huge sparse file, a folder or a link to
// a device, in the place of the .desktop file or of mimeapps.list: read as no file, with a
// line on standard error, and register_all goes on to its next step at once.
TEST(DeepLinkXdg, OddFilesAreNotReadAndDoNotBlock) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* conf = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(data && conf) << "run inside headless-session";
  namespace fs = std::filesystem;
  const fs::path desktop = fs::path(data) / "applications" / "dev.quillmote.desktop.desktop";
  const fs::path mimeapps = fs::path(conf) / "mimeapps.list";
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> oddities = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"sparse",
       [](const fs::path& p) {
         std::ofstream(p) << "[Default Applications]\n";
         fs::resize_file(p, 100ull << 30);
       }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  testing::EnvGuard env;
  for (const auto& [name, make] : oddities) {
    for (const fs::path& odd : {desktop, mimeapps}) {
      SCOPED_TRACE(std::string(name) + " as " + odd.filename().string());
      XdgDeepLinks links(config(), {});
      ASSERT_TRUE(links.register_all());  // both files as xdg-mime leaves them
      fs::remove_all(odd);
      make(odd);
      // Without xdg-mime the registration stops right after reading both files.
      env.set("PATH", "/nonexistent");
      ::testing::internal::CaptureStderr();
      auto t0 = std::chrono::steady_clock::now();
      auto r = links.register_all();
      auto took = std::chrono::steady_clock::now() - t0;
      std::string err = ::testing::internal::GetCapturedStderr();
      env.restore();
      EXPECT_LT(took, std::chrono::seconds(2));
      ASSERT_FALSE(r);
      EXPECT_EQ(err.rfind("deep-link: ignoring " + odd.string() + ": ", 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      if (odd == desktop && std::string(name) == "folder") {
        // Nothing writes over a folder: the registration says so.
        EXPECT_EQ(r.error(), "cannot write " + desktop.string() + ": Is a directory");
      } else {
        EXPECT_EQ(r.error(), "xdg-mime not found (install xdg-utils)");
        // Our own file is written afresh, as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(desktop)));
      }
      fs::remove_all(odd);
    }
  }
}

// An entry that an installation put in place: kept when it runs this program (where it lies is
// the desktop's choice: the user's folder, else $XDG_DATA_DIRS), never replaced when it runs
// another copy; an entry of an earlier registration is replaced.
TEST(DeepLinkXdg, InstalledEntriesAreKept) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* session = std::getenv("QM_SESSION_DIR");
  ASSERT_TRUE(data && session) << "run inside headless-session";
  const std::filesystem::path user = std::filesystem::path(data) / "applications";
  const std::filesystem::path sys = std::filesystem::path(session) / "sysdata";
  const std::string name = "dev.quillmote.desktop.desktop";
  const auto mimeapps = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list";
  testing::EnvGuard env;
  env.set("XDG_DATA_DIRS", sys.string() + ":/usr/local/share:/usr/share");
  XdgDeepLinks us(config("/opt/quillmote/quillmote"), {});
  XdgDeepLinks other(config("/home/u/.local/bin/quillmote"), {});
  struct Case {
    const char* what;
    bool in_user_dir;
    std::string entry;       // put in place first
    bool ok;                 // register_all succeeds
    std::string user_after;  // the user folder's entry afterwards ("" none)
  };
  const std::vector<Case> cases = {
      {"installed for us, user folder", true, us.desktop_entry(true), true, us.desktop_entry(true)},
      {"installed for another copy", true, other.desktop_entry(true), false,
       other.desktop_entry(true)},
      {"earlier registration of another copy", true, other.desktop_entry(), true,
       us.desktop_entry()},
      {"earlier registration of ours shown in the menu", true,
       us.desktop_entry().substr(0, us.desktop_entry().rfind("NoDisplay=true\n")), true,
       us.desktop_entry()},
      {"installed for us, system folder", false, us.desktop_entry(true), true, ""},
      {"installed for another copy, system folder", false, other.desktop_entry(true), false, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(user);
    std::filesystem::remove_all(sys);
    std::filesystem::remove(mimeapps);
    const auto dir = c.in_user_dir ? user : sys / "applications";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name) << c.entry;
    auto r = us.register_all();
    EXPECT_EQ(bool(r), c.ok) << c.what << ": " << (r ? "" : r.error());
    EXPECT_EQ(std::filesystem::exists(user / name) ? read_file(user / name) : "", c.user_after)
        << c.what;
    if (!c.in_user_dir) {
      EXPECT_EQ(read_file(dir / name), c.entry) << c.what;
    }
    // A copy that leaves the links alone makes no default either.
    if (c.ok) {
      EXPECT_EQ(run("xdg-mime query default x-scheme-handler/quillmote"), name) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(mimeapps)) << c.what;
    }
  }
  std::filesystem::remove_all(user);
  std::filesystem::remove_all(sys);
}

TEST(DeepLinkXdg, MissingToolIsAnError) {
  testing::EnvGuard env;
  env.set("PATH", "/nonexistent");
  XdgDeepLinks links(config(), {});
  auto r = links.register_all();
  env.restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "xdg-mime not found (install xdg-utils)");
}

TEST(DeepLinkXdg, RelativeProgramPathIsRefused) {
  XdgDeepLinks links(config("quillmote"), {});
  EXPECT_FALSE(links.register_all());
}

}  // namespace
}  // namespace qm::shell
