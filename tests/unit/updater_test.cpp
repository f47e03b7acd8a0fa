// The updater's settings, notices and install step (the network side is in
// tests/integration/updater_server_test.cpp).
#include "shell/updater.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <sstream>

#include "tests/support/updater_files.h"

namespace {

using namespace qm;
using namespace qm::updater;
namespace fs = std::filesystem;

Json settings_with(Json endpoints) {
  return {{"endpoints", std::move(endpoints)},
          {"pubkey",
           "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjg1NkY2OTc1RUIzQzYyNQpSV1FseHJ"
           "OZWwvWldhRmVoRzllcU5rM1FiZzBjSlcxdkdPOVpGMHZRUHlOTjlObTYzUndWcXNHego="},
          {"windows", {{"installMode", "passive"}}}};
}

using qm::testing::interpreter_offset;
using qm::testing::read_file;
using qm::testing::write_file;

class TempDir : public qm::testing::TempDir {
 public:
  TempDir() : qm::testing::TempDir("qm-updater") {}
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path), {}));
  }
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

std::string own_program() { return read_file("/proc/self/exe"); }

StagedPackage staged(const fs::path& exe, std::string_view bytes) {
  auto p = StagedPackage::create(exe);
  EXPECT_TRUE(p) << p.error();
  EXPECT_TRUE(p->write(bytes));
  return std::move(*p);
}

TEST(UpdaterInstall, ReplacesTheExecutableInOneStepAndKeepsThePreviousOne) {
  TempDir dir;
  auto exe = dir.path / "quillmote";
  write_file(exe, "old program");
  ::chmod(exe.c_str(), 0750);
  struct stat before {};
  ::stat(exe.c_str(), &before);

  std::string package =
      "\x7f"
      "ELF" +
      std::string(100000, 'n');
  auto prev = replace_executable(staged(exe, package));
  ASSERT_TRUE(prev) << prev.error();
  EXPECT_EQ(read_file(exe), package);
  struct stat after {};
  ::stat(exe.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed in, not the old one rewritten
  // The old file stays beside it until the new version has started.
  EXPECT_EQ(prev->backup, dir.path / ".quillmote.previous");
  EXPECT_EQ(read_file(prev->backup), "old program");
  EXPECT_EQ(dir.entries(), 2u);

  ASSERT_TRUE(prev->put_back());
  EXPECT_EQ(read_file(exe), "old program");
  EXPECT_EQ(dir.entries(), 1u);

  auto again = replace_executable(staged(exe, package));
  ASSERT_TRUE(again);
  again->discard();
  EXPECT_EQ(read_file(exe), package);
  EXPECT_EQ(dir.entries(), 1u);
}

// A start that sweeps the backup must leave it while an old copy still waits (and may need to
// put it back), and remove it once that copy has gone without doing so.
TEST(UpdaterInstall, ABackupIsSweptOnlyOnceNoOldCopyHoldsIt) {
  TempDir dir;
  auto exe = dir.path / "quillmote";
  write_file(exe, "old program");
  std::string package =
      "\x7f"
      "ELF" +
      std::string(1000, 'n');
  auto prev = replace_executable(staged(exe, package));
  ASSERT_TRUE(prev) << prev.error();

  // The sweep runs in another process, as a start of the new version does.
  auto sweep_elsewhere = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      remove_unneeded_previous(exe);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  sweep_elsewhere();
  EXPECT_EQ(read_file(prev->backup), "old program") << "swept while its old copy waits";
  ASSERT_TRUE(prev->put_back());
  EXPECT_EQ(read_file(exe), "old program");

  // An old copy ended after the new version took over, before it removed the backup.
  auto left = replace_executable(staged(exe, package));
  ASSERT_TRUE(left);
  left->lock.reset();
  sweep_elsewhere();
  EXPECT_FALSE(fs::exists(dir.path / ".quillmote.previous"));
  EXPECT_EQ(read_file(exe), package);
  EXPECT_EQ(dir.entries(), 1u);
  remove_unneeded_previous(exe);  // nothing there: nothing happens
  EXPECT_EQ(dir.entries(), 1u);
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
  auto r = u->install(staged(exe, "#!/bin/sh\nrm -rf ~\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update package is not a Linux program; nothing was installed.");
  EXPECT_EQ(read_file(exe), "old program");
  EXPECT_EQ(dir.entries(), 1u);  // the staged file went with the refusal

  // A folder that does not exist: nothing is created anywhere.
  auto missing = StagedPackage::create(dir.path / "gone" / "quillmote");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot create a file in " + (dir.path / "gone").string()),
            std::string::npos)
      << missing.error();
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(UpdaterSweep, RemovesDownloadsCutShortAndLeavesTheOneBeingWritten) {
  TempDir dir;
  auto exe = dir.path / "quillmote";
  write_file(exe, "old program");
  // Left by a copy that was killed while it downloaded.
  write_file(dir.path / ".quillmote.update-Ab12Cd", "half a package");
  write_file(dir.path / ".quillmote.update-x9Y8z7", "");
  // Not downloads of this program: kept.
  const char* others[] = {".quillmote.previous", ".other.update-Ab12Cd",
                          ".quillmote.update-long-name", "quillmote.update-Ab12Cd"};
  for (const char* name : others) write_file(dir.path / name, "kept");
  fs::create_symlink(exe, dir.path / ".quillmote.update-link00");

  auto writing = staged(exe, "the package so far");
  sweep_stale_downloads(exe);
  EXPECT_TRUE(fs::exists(writing.path()));
  EXPECT_TRUE(writing.write(" and the rest"));
  EXPECT_FALSE(fs::exists(dir.path / ".quillmote.update-Ab12Cd"));
  EXPECT_FALSE(fs::exists(dir.path / ".quillmote.update-x9Y8z7"));
  for (const char* name : others) EXPECT_EQ(read_file(dir.path / name), "kept") << name;
  EXPECT_TRUE(fs::is_symlink(dir.path / ".quillmote.update-link00"));
  EXPECT_EQ(read_file(exe), "old program");

  // Each check sweeps first (this one cannot reach its server).
  write_file(dir.path / ".quillmote.update-Qw3Er4", "half a package");
  Options options;
  options.executable = exe;
  options.check_timeout = std::chrono::milliseconds(2000);
  auto u = Updater::create(settings_with({"https://127.0.0.1:1/x.json"}), "0.1.11", options);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->check());
  EXPECT_FALSE(fs::exists(dir.path / ".quillmote.update-Qw3Er4"));
  EXPECT_TRUE(fs::exists(writing.path()));
}

// Each sweep opens a bounded number of files, but other users' names and downloads removed
// by an earlier sweep no longer stand in the way: however the folder orders its names, the
// stale downloads are gone within two sweeps, and what is another user's stays.
TEST(UpdaterSweep, ReachesEveryStaleDownloadWithinTwoSweepsAndLeavesOtherUsersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
  TempDir dir;
  auto exe = dir.path / "quillmote";
  write_file(exe, "old program");
  auto name = [](const char* kind, int i) {
    char n[32];
    std::snprintf(n, sizeof n, ".quillmote.update-%s%05d", kind, i);
    return std::string(n);
  };
  // uid 65534's files in a folder both may write, among ours: more than a sweep opens.
  for (int i = 0; i < 100; ++i) {
    write_file(dir.path / name("t", i), "theirs");
    ASSERT_EQ(::chown((dir.path / name("t", i)).c_str(), 65534, 65534), 0);
    write_file(dir.path / name("o", i), "half a package");
  }
  write_file(dir.path / ".quillmote.previous", "their backup");
  ASSERT_EQ(::chown((dir.path / ".quillmote.previous").c_str(), 65534, 65534), 0);
  std::vector<StagedPackage> writing;
  for (int i = 0; i < 3; ++i) writing.push_back(staged(exe, "in progress"));

  auto ours_left = [&] {
    int n = 0;
    for (int i = 0; i < 100; ++i) n += fs::exists(dir.path / name("o", i));
    return n;
  };
  sweep_stale_downloads(exe);
  EXPECT_GE(ours_left(), 100 - 64) << "a sweep opens at most 64 files";
  EXPECT_LT(ours_left(), 100);
  sweep_stale_downloads(exe);
  EXPECT_EQ(ours_left(), 0);
  remove_unneeded_previous(exe);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(read_file(dir.path / name("t", i)), "theirs");
  EXPECT_EQ(read_file(dir.path / ".quillmote.previous"), "their backup");
  for (auto& w : writing) EXPECT_TRUE(fs::exists(w.path()));
}

// A folder the user may not change, as a system-wide installation's: the sweeps open nothing
// in it (a start would otherwise try, and fail, there every time).
TEST(UpdaterSweep, LeavesAFolderTheUserMayNotChangeAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to become";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  auto exe = dir.path / "quillmote";
  write_file(exe, "installed program");
  // The user's own names in it, as a sweep would remove them in a folder of the user's.
  for (const char* name : {".quillmote.update-Ab12Cd", ".quillmote.previous"}) {
    write_file(dir.path / name, "left");
    ASSERT_EQ(::chown((dir.path / name).c_str(), 65534, 65534), 0);
  }
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.path.c_str(), IN_OPEN | IN_DELETE), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
    sweep_stale_downloads(exe);
    remove_unneeded_previous(exe);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  alignas(inotify_event) char buf[4096];
  ssize_t n = ::read(watch.get(), buf, sizeof buf);
  for (ssize_t at = 0; at < n;) {
    auto* ev = reinterpret_cast<inotify_event*>(buf + at);
    // The folder itself (no name) may be opened to see whose it is.
    EXPECT_EQ(ev->len, 0u) << "opened or removed " << ev->name;
    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  EXPECT_EQ(dir.entries(), 3u);
}

// A shared library this test has loaded.
std::string loaded_library(std::string_view name) {
  std::istringstream maps(read_file("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);)
    if (auto at = line.find('/'); at != std::string::npos && line.find(name) != std::string::npos)
      return line.substr(at);
  return {};
}

TEST(UpdaterInstall, AcceptsOnlyProgramsForThisMachine) {
  const std::string own = own_program();
  ASSERT_EQ(own[EI_CLASS], ELFCLASS64) << "the cases below are written for 64-bit machines";
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string s = own;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  Elf64_Ehdr h;
  std::memcpy(&h, own.data(), sizeof h);
  const uint16_t foreign = h.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  const auto le16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  const size_t interp = interpreter_offset(own);
  ASSERT_NE(interp, std::string::npos);
  const std::string library_path = loaded_library("libsodium");
  ASSERT_FALSE(library_path.empty());

  const std::string machine = "The update package is a program for another kind of machine";
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"this program", own, ""},
      {"another machine", patched(offsetof(Elf64_Ehdr, e_machine), le16(foreign)), machine},
      {"32-bit", patched(EI_CLASS, "\x01"), machine},
      {"big-endian", patched(EI_DATA, "\x02"), machine},
      {"another OS ABI", patched(EI_OSABI, "\x09"), machine},  // FreeBSD
      {"a shared library", read_file(library_path),
       "The update package is a shared library, not a program; nothing was installed."},
      {"an object file", patched(offsetof(Elf64_Ehdr, e_type), le16(ET_REL)),
       "The update package is not an executable program (ELF type 1)"},
      {"a missing loader", patched(interp, std::string_view("/nonexistent/ld.so", 19)),
       "The update package needs the program loader /nonexistent/ld.so"},
      {"a cut header", own.substr(0, 40), "The update package is a damaged program file"},
      {"program headers past the end", own.substr(0, sizeof(Elf64_Ehdr) + 8),
       "The update package is a damaged program file"},
      {"a script", "#!/bin/sh\n", "The update package is not a Linux program"},
      {"empty", "", "The update package is not a Linux program"},
  };
  for (const auto& c : cases) {
    auto r = check_executable(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
      EXPECT_TRUE(r.error().ends_with("; nothing was installed.")) << r.error();
    }
  }
}

TEST(UpdaterSignature, TheTrustedCommentNamesTheVersion) {
  struct Case {
    const char* comment;
    std::string version;  // empty: refused
  };
  const Case cases[] = {
      {"version:0.2.0", "0.2.0"},
      {"timestamp:1765000000\tfile:quillmote\tversion:v1.4.0-rc.1", "1.4.0-rc.1"},
      {"version:0.2.0 built by the release job", "0.2.0"},
      {"timestamp:1765000000\tfile:quillmote", ""},
      {"quillmote 0.2.0", ""},
      {"version:", ""},
      {"version:0.2", ""},
      {"version:0.2.0\tversion:0.3.0", ""},
      {"myversion:0.2.0", ""},
  };
  for (const auto& c : cases) {
    auto v = signed_version(c.comment);
    if (c.version.empty())
      EXPECT_FALSE(v) << c.comment << " -> " << *v;
    else
      EXPECT_EQ(v.value_or("refused: " + v.error()), c.version) << c.comment;
  }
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

  auto unknown = cmds.close({{"rid", 7}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "resource id 7 is invalid");
  EXPECT_FALSE(cmds.close({{"rid", -1}}));
  EXPECT_FALSE(cmds.close(Json::object()));
}

}  // namespace
