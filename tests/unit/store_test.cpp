// The key-value store facility: reading, sharing, saving atomically, damaged files.
#include "platform/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "platform/data_dirs.h"
#include "platform/json.h"
#include "platform/small_file.h"
#include "tests/support/env_guard.h"
#include "tests/support/files.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("qm-store");
    ASSERT_FALSE(tmp->path.empty());
    root = tmp->path;
  }
  void TearDown() override { tmp.reset(); }
  static std::string read(const fs::path& p) { return testing::read_file(p); }
  static void write(const fs::path& p, const std::string& text) { testing::write_file(p, text); }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::optional<testing::TempDir> tmp;
  fs::path root;
};

TEST_F(StoreTest, MissingFileOpensEmptyAndCreatesNothing) {
  auto s = Store::open(root / "app", "settings.json");
  EXPECT_FALSE(s->get("hotkey"));
  EXPECT_FALSE(fs::exists(root / "app"));
}

TEST_F(StoreTest, SaveWritesIndentedObjectInPrivateFolderAndFile) {
  const fs::path dir = root / "share" / "dev.quillmote.desktop";
  auto s = Store::open(dir, "secure.json");
  s->set("session_token", Json{{"protected", "QUJD"}});
  s->set("n", 1.0);
  ASSERT_TRUE(s->save());
  EXPECT_EQ(read(dir / "secure.json"),
            "{\n  \"session_token\": {\n    \"protected\": \"QUJD\"\n  },\n  \"n\": 1.0\n}");
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(root / "share"), 0700u);
  EXPECT_EQ(mode(dir / "secure.json"), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, ReopenReadsSavedContentAndKeepsUnknownMembers) {
  write(root / "settings.json", R"({"hotkey":"F2","mine":{"keep":[1,2.5,"x"]},"zz":null})");
  auto s = Store::open(root, "settings.json");
  EXPECT_EQ(*s->get("hotkey"), "F2");
  s->set("hotkey", "F4");
  s->set("language", "vi");
  s->remove("zz");
  s->remove("absent");
  ASSERT_TRUE(s->save());
  auto again = Store::open(root, "settings.json");
  EXPECT_EQ(*again->get("hotkey"), "F4");
  EXPECT_EQ(*again->get("language"), "vi");
  EXPECT_EQ(*again->get("mine"), Json::parse(R"({"keep":[1,2.5,"x"]})"));
  EXPECT_FALSE(again->get("zz"));
}

TEST_F(StoreTest, DamagedFilesOpenEmptyAndAreReplacedBySave) {
  const std::string damaged[] = {"",
                                 "not json",
                                 "[1,2]",
                                 "\"text\"",
                                 "{\"a\":1",
                                 "{\"a\":1} trailing",
                                 std::string("\0\xff\xfe{", 4),
                                 std::string(300, '[')};
  for (const auto& text : damaged) {
    write(root / "settings.json", text);
    auto s = Store::open(root, "settings.json");
    EXPECT_FALSE(s->get("a"));
    s->set("b", true);
    ASSERT_TRUE(s->save());
    EXPECT_EQ(read(root / "settings.json"), "{\n  \"b\": true\n}");
  }
  // A folder where the file should be: unreadable, opens empty; the save fails.
  fs::create_directories(root / "dir.json" / "x");
  auto s = Store::open(root, "dir.json");
  EXPECT_FALSE(s->get("a"));
  s->set("a", 1);
  auto saved = s->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("dir.json"), std::string::npos);
  EXPECT_EQ(*s->get("a"), 1);  // the store in memory keeps the change
}

// What can stand in a store's place besides a regular file. Each reads as no file, at once
// (a FIFO with no writer would block a plain open for ever), and a save puts a regular file
// back in its place.
struct Oddity {
  const char* name;
  std::function<void(const fs::path&)> make;
};

const std::vector<Oddity>& oddities() {
  static const std::vector<Oddity> table = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"sparse 100 GB",
       [](const fs::path& p) {
         { std::ofstream(p) << "{\"a\":1}"; }
         fs::resize_file(p, 100ull << 30);
       }},
      {"one byte over the limit",
       [](const fs::path& p) {
         std::ofstream(p) << "{\"a\":\"" << std::string(kMaxSmallFileBytes, 'x') << "\"}";
       }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"link to a good file",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".real") << "{\"a\":1}";
         fs::create_symlink(p.string() + ".real", p);
       }},
  };
  return table;
}

TEST_F(StoreTest, AnythingButASmallRegularFileReadsAsEmpty) {
  int n = 0;
  for (const auto& odd : oddities()) {
    SCOPED_TRACE(odd.name);
    const fs::path dir = root / std::to_string(n++);
    fs::create_directory(dir);
    odd.make(dir / "settings.json");
    auto t0 = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    auto s = Store::open(dir, "settings.json");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(s->get("a"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("store: ignoring " + (dir / "settings.json").string() + ": ", 0), 0u)
        << err;
    s->set("b", true);
    if (odd.name == std::string("folder")) continue;  // nothing replaces a folder
    ASSERT_TRUE(s->save());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "settings.json")));
    EXPECT_EQ(read(dir / "settings.json"), "{\n  \"b\": true\n}");
  }
  // Up to the limit is read; a missing file says nothing.
  std::ofstream(root / "full.json")
      << "{\"a\":\"" << std::string(kMaxSmallFileBytes - 8, 'x') << "\"}";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Store::open(root, "full.json")->get("a"));
  EXPECT_FALSE(Store::open(root, "none.json")->get("a"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A store that may be a link (FollowOwn): a link to a regular file of this user, through a
// chain of links too, is read, and a save replaces that file atomically, keeping its
// permissions and every link on the way.
TEST_F(StoreTest, LinkToOwnFileIsReadAndSavedThroughIt) {
  const fs::path dots = root / "dotfiles", dir = root / "app";
  fs::create_directories(dots);
  fs::create_directories(dir);
  write(dots / "real.json", R"({"a":1,"keep":"x"})");
  ::chmod((dots / "real.json").c_str(), 0644);
  fs::create_symlink("real.json", dots / "hop.json");
  fs::create_symlink("../dotfiles/hop.json", dir / "settings.json");
  ::testing::internal::CaptureStderr();
  auto s = Store::open(dir, "settings.json", Links::FollowOwn);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(*s->get("a"), 1);
  s->set("a", 2);
  ASSERT_TRUE(s->save());
  EXPECT_EQ(fs::read_symlink(dir / "settings.json"), "../dotfiles/hop.json");
  EXPECT_EQ(fs::read_symlink(dots / "hop.json"), "real.json");
  EXPECT_EQ(read(dots / "real.json"), "{\n  \"a\": 2,\n  \"keep\": \"x\"\n}");
  EXPECT_EQ(mode(dots / "real.json"), 0644u);
  // The next save replaces the file that the last one wrote.
  s->set("a", 3);
  ASSERT_TRUE(s->save());
  EXPECT_EQ(*json::parse(read(dots / "real.json")), Json::parse(R"({"a":3,"keep":"x"})"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dots), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // A link of the user's in the folders' part of the way is followed too.
  fs::create_directory_symlink(dots, root / "dots-link");
  fs::create_symlink(root / "dots-link" / "hop.json", dir / "other.json");
  auto t = Store::open(dir, "other.json", Links::FollowOwn);
  EXPECT_EQ(*t->get("a"), 3);
  t->set("a", 4);
  ASSERT_TRUE(t->save());
  EXPECT_EQ(*json::parse(read(dots / "real.json")), Json::parse(R"({"a":4,"keep":"x"})"));
  EXPECT_TRUE(fs::is_symlink(root / "dots-link"));
}

// Another user's link anywhere on the way: the store reads nothing through it (a line says
// which link), renames nothing there, even a file too large to read, and a save replaces at
// most the user's own link in the store's place. The target keeps its bytes.
TEST_F(StoreTest, ALinkOfAnotherUserOnTheWayIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  auto theirs = [](const fs::path& link) {
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0) << link;
  };
  const std::string big(2 << 20, 'v');
  struct Case {
    const char* name;
    bool big_target;
    // Makes the way from the store's place `dir`/settings.json to `target` (in `home`) in
    // `their` folder; returns the link of another user that the line must name, and whether
    // the store's place itself is still the user's to replace.
    std::function<std::pair<fs::path, bool>(const fs::path& dir, const fs::path& their,
                                            const fs::path& target)>
        make;
  };
  auto middle = [&](const fs::path& dir, const fs::path& their, const fs::path& target) {
    fs::create_symlink(target, their / "hop");
    theirs(their / "hop");
    fs::create_symlink(their / "hop", dir / "settings.json");
    return std::pair{their / "hop", true};
  };
  const std::vector<Case> cases = {
      {"their link in the middle", false, middle},
      {"their link in the middle, to a 2 MiB file", true, middle},
      {"their link to a folder on the way", true,
       [&](const fs::path& dir, const fs::path& their, const fs::path& target) {
         fs::create_directory_symlink(target.parent_path(), their / "home");
         theirs(their / "home");
         fs::create_symlink(their / "home" / target.filename(), dir / "settings.json");
         return std::pair{their / "home", true};
       }},
      {"their link as the store's folder", false,
       [&](const fs::path& dir, const fs::path&, const fs::path& target) {
         // The folder leads to the user's home, where "settings.json" is a link of the
         // user's to the file.
         fs::remove(dir);
         fs::create_directory_symlink(target.parent_path(), dir);
         theirs(dir);
         fs::create_symlink(target.filename(), target.parent_path() / "settings.json");
         return std::pair{dir, false};
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root / std::to_string(n++);
    const fs::path dir = base / "app", their = base / "their", home = base / "home";
    for (const auto& d : {dir, their, home}) fs::create_directories(d);
    const fs::path target = home / "important.txt";
    const std::string bytes = c.big_target ? big : std::string("my notes");
    write(target, bytes);
    auto [link, place_is_mine] = c.make(dir, their, target);
    ::testing::internal::CaptureStderr();
    auto s = Store::open(dir, "settings.json", Links::FollowOwn);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "store: ignoring " + (dir / "settings.json").string() +
                  ": through a link of another user: " + link.string() + "\n");
    EXPECT_FALSE(s->get("hotkey"));
    s->set("hotkey", "F2");
    auto saved = s->save();
    EXPECT_EQ(read(target), bytes);
    if (place_is_mine) {
      // As with a link to another user's file: the user's own link gives way to the file.
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "settings.json")));
      EXPECT_EQ(*json::parse(read(dir / "settings.json")), Json::parse(R"({"hotkey":"F2"})"));
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), "cannot save " + (dir / "settings.json").string() +
                                   ": through a link of another user: " + link.string());
    }
    // Nothing was renamed, kept aside or left beside the target.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected =
        place_is_mine ? std::vector<std::string>{"important.txt"}
                      : std::vector<std::string>{"important.txt", "settings.json"};
    EXPECT_EQ(names, expected);
  }
}

// A save replaces only the file that was read: when the way now leads elsewhere, or the file
// was replaced, or a file appeared where there was none, it refuses and changes nothing.
TEST_F(StoreTest, SaveRefusesWhenTheFileIsNotTheOneRead) {
  struct Case {
    const char* name;
    bool link;  // the store's place is a link to dots/real.json (else a plain file or nothing)
    std::function<void(const fs::path& dir, const fs::path& dots)> change;
    bool missing_at_start = false;
  };
  const std::vector<Case> cases = {
      {"its link re-pointed", true,
       [](const fs::path& dir, const fs::path& dots) {
         write(dots / "else.json", "{\"else\":1}");
         fs::remove(dir / "settings.json");
         fs::create_symlink(dots / "else.json", dir / "settings.json");
       }},
      {"the file behind the link replaced", true,
       [](const fs::path&, const fs::path& dots) {
         write(dots / "new.json", "{\"else\":1}");
         fs::rename(dots / "new.json", dots / "real.json");
       }},
      {"the plain file replaced", false,
       [](const fs::path& dir, const fs::path&) {
         write(dir / "new.json", "{\"else\":1}");
         fs::rename(dir / "new.json", dir / "settings.json");
       }},
      {"a plain file put where there was none", false,
       [](const fs::path& dir, const fs::path&) { write(dir / "settings.json", "{\"else\":1}"); },
       true},
      {"a link put where there was none", false,
       [](const fs::path& dir, const fs::path& dots) {
         write(dots / "else.json", "{\"else\":1}");
         fs::create_symlink(dots / "else.json", dir / "settings.json");
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / std::to_string(n) / "app", dots = root / std::to_string(n) / "dots";
    ++n;
    fs::create_directories(dir);
    fs::create_directories(dots);
    if (!c.missing_at_start) {
      write(c.link ? dots / "real.json" : dir / "settings.json", "{\"a\":1}");
      if (c.link) fs::create_symlink(dots / "real.json", dir / "settings.json");
    }
    auto s = Store::open(dir, "settings.json", Links::FollowOwn);
    c.change(dir, dots);
    auto snapshot = [&] {
      std::vector<std::pair<std::string, std::string>> all;
      for (const auto& d : {dir, dots})
        for (const auto& e : fs::directory_iterator(d))
          all.emplace_back(e.path(), e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                                                    : read(e.path()));
      std::sort(all.begin(), all.end());
      return all;
    };
    const auto before = snapshot();
    s->set("a", 2);
    auto saved = s->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("cannot save " + (dir / "settings.json").string() +
                                      ": it is not what was read at start, it changed since",
                                  0),
              0u)
        << saved.error();
    EXPECT_NE(saved.error().find("nothing was written"), std::string::npos);
    EXPECT_EQ(snapshot(), before);
  }
}

// Where such a link may not lead: read as no file with one line, and the save puts a regular
// file in the link's place, leaving what it led to alone.
TEST_F(StoreTest, LinkToAnythingElseIsRefusedAndReplacedBySave) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // makes what the link leads to
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"device", [](const fs::path&) { return fs::path("/dev/zero"); }, "not a regular file"},
      {"fifo",
       [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         return d / "fifo";
       },
       "not a regular file"},
      {"folder",
       [](const fs::path& d) {
         fs::create_directory(d / "folder");
         return d / "folder";
       },
       "not a regular file"},
      {"file of another user",
       [](const fs::path& d) {
         write(d / "theirs.json", "{\"a\":1}");
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown((d / "theirs.json").c_str(), 65534, 65534), 0);
         }
         return d / "theirs.json";
       },
       "a link to a file of another user"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == std::string("file of another user") && ::geteuid() != 0) continue;
    const fs::path dir = root / std::to_string(n++);
    fs::create_directory(dir);
    const fs::path target = c.make(dir);
    fs::create_symlink(target, dir / "settings.json");
    ::testing::internal::CaptureStderr();
    auto s = Store::open(dir, "settings.json", Links::FollowOwn);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "store: ignoring " + (dir / "settings.json").string() + ": " + c.reason + "\n");
    EXPECT_FALSE(s->get("a"));
    s->set("b", true);
    ASSERT_TRUE(s->save());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "settings.json")));
    EXPECT_EQ(read(dir / "settings.json"), "{\n  \"b\": true\n}");
  }
  EXPECT_EQ(read(root / "3" / "theirs.json"), ::geteuid() == 0 ? "{\"a\":1}" : "");
  EXPECT_TRUE(fs::is_fifo(root / "1" / "fifo"));
}

// A link of the user's to a name that nothing has (yet) reads as a missing file, silently,
// and the save makes the file there, keeping the link. A folder missing on the link's way is
// told, and the save replaces the link.
TEST_F(StoreTest, LinkToAMissingFileIsSavedThrough) {
  fs::create_directories(root / "dots");
  fs::create_symlink(root / "dots" / "new.json", root / "settings.json");
  ::testing::internal::CaptureStderr();
  auto s = Store::open(root, "settings.json", Links::FollowOwn);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  s->set("b", true);
  ASSERT_TRUE(s->save());
  EXPECT_EQ(fs::read_symlink(root / "settings.json"), root / "dots" / "new.json");
  EXPECT_EQ(read(root / "dots" / "new.json"), "{\n  \"b\": true\n}");
  EXPECT_EQ(mode(root / "dots" / "new.json"), 0600u);

  fs::create_symlink(root / "gone" / "x.json", root / "other.json");
  ::testing::internal::CaptureStderr();
  auto t = Store::open(root, "other.json", Links::FollowOwn);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: ignoring " + (root / "other.json").string() + ": a link to a missing file\n");
  t->set("b", true);
  ASSERT_TRUE(t->save());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "other.json")));
  EXPECT_FALSE(fs::exists(root / "gone"));
}

// A file over the limit is likely the user's settings grown by one long value: it is renamed
// aside (the line says where), and the next save writes a fresh file beside it.
TEST_F(StoreTest, OversizedFileIsKeptAsideAndNeverSavedOver) {
  const std::string big = "{\"a\":\"" + std::string(kMaxSmallFileBytes, 'x') + "\"}";
  const fs::path file = root / "settings.json";
  auto open_big = [&](const fs::path& where, Links links) {
    ::testing::internal::CaptureStderr();
    auto s = Store::open(root, "settings.json", links);
    std::string line = ::testing::internal::GetCapturedStderr();
    const std::string head = "store: ignoring " + file.string() + ": larger than 1 MiB; kept as ";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_EQ(line.back(), '\n');
    fs::path aside = line.substr(head.size(), line.size() - head.size() - 1);
    EXPECT_EQ(aside.parent_path(), where.parent_path());
    EXPECT_EQ(aside.filename().string().rfind(where.filename().string() + ".too-large-", 0), 0u)
        << aside;
    EXPECT_EQ(read(aside), big);
    EXPECT_FALSE(s->get("a"));
    s->set("b", true);
    EXPECT_TRUE(s->save());
    EXPECT_EQ(read(aside), big);
    return aside;
  };
  write(file, big);
  const fs::path first = open_big(file, Links::Refuse);
  EXPECT_EQ(read(file), "{\n  \"b\": true\n}");
  // Again at once (the same second): a name of its own, the first one kept.
  write(file, big);
  const fs::path second = open_big(file, Links::Refuse);
  EXPECT_NE(second, first);
  EXPECT_EQ(read(first), big);
  // Through a link: the file it leads to is kept aside in its own folder.
  fs::create_directories(root / "dots");
  write(root / "dots" / "mine.json", big);
  fs::remove(file);
  fs::create_symlink(root / "dots" / "mine.json", file);
  ::chmod((root / "dots" / "mine.json").c_str(), 0640);
  open_big(root / "dots" / "mine.json", Links::FollowOwn);
  EXPECT_EQ(fs::read_symlink(file), root / "dots" / "mine.json");
  EXPECT_EQ(read(root / "dots" / "mine.json"), "{\n  \"b\": true\n}");
  EXPECT_EQ(mode(root / "dots" / "mine.json"), 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "dots"), fs::directory_iterator()), 2);
}

TEST_F(StoreTest, SmallFileReaderFollowsLinksOnlyWhenAsked) {
  std::ofstream(root / "real") << "text";
  fs::create_symlink(root / "real", root / "link");
  EXPECT_EQ(read_small_file(root / "link", Links::Follow), "text");
  auto refused = read_small_file(root / "link", Links::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().missing);
  auto missing = read_small_file(root / "nothing" / "here", Links::Follow);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing);
  fs::create_symlink("/dev/zero", root / "zero");
  auto zero = read_small_file(root / "zero", Links::Follow);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().reason, "not a regular file");
}

TEST_F(StoreTest, FailedSaveReportsTheSystemMessage) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  auto s = Store::open(root / "ro", "settings.json");
  fs::create_directories(root / "ro");
  fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  s->set("a", 1);
  auto saved = s->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Permission denied"), std::string::npos) << saved.error();
}

TEST_F(StoreTest, FolderThatIsAFileFailsTheSave) {
  write(root / "taken", "x");
  auto s = Store::open(root / "taken", "settings.json");
  s->set("a", 1);
  auto saved = s->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();
}

TEST_F(StoreTest, ConcurrentSetsAndSavesLeaveTheLatestContent) {
  auto s = Store::open(root, "c.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        s->set("t" + std::to_string(t), k);
        if (k % 5 == 0) s->remove("gone");
        ASSERT_TRUE(s->save());
        (void)s->get("t0");
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(s->save());
  auto file = json::parse(read(root / "c.json"));
  ASSERT_TRUE(file);
  for (int t = 0; t < 8; ++t) EXPECT_EQ((*file)["t" + std::to_string(t)], 49);
}

TEST_F(StoreTest, KilledSaveLeavesACompleteFile) {
  // A child saves large versions in a loop and is killed at random moments; every time the
  // file must be one complete version. Large, but under the read limit: a larger file would be
  // kept aside by the next open.
  auto first = Store::open(root, "big.json");
  first->set("v", 0);
  ASSERT_TRUE(first->save());
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::open(root, "big.json");
      std::string pad(900'000, 'p');
      for (int v = 1;; ++v) {
        s->set("v", v);
        s->set("pad", pad);
        if (!s->save()) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto file = json::parse(read(root / "big.json"));
    ASSERT_TRUE(file) << "round " << round << ": " << file.error();
    ASSERT_TRUE(file->is_object());
    EXPECT_TRUE((*file)["v"].is_number());
    if ((*file)["v"] != 0) {
      EXPECT_EQ((*file)["pad"].get_ref<const std::string&>().size(), 900'000u);
    }
  }
}

TEST_F(StoreTest, RegistrySharesOneStorePerFile) {
  testing::EnvGuard env;
  env.set("XDG_DATA_HOME", root);
  StoreRegistry reg("dev.quillmote.desktop");
  auto a = reg.open("settings.json");
  auto b = reg.open("settings.json");
  auto c = reg.open("secure.json");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*a)->path(), root / "dev.quillmote.desktop" / "settings.json");
  // Later opens do not read the file again.
  (*a)->set("k", 1);
  write(root / "dev.quillmote.desktop" / "settings.json", "{\"k\":2}");
  EXPECT_EQ(*(*reg.open("settings.json"))->get("k"), 1);
  EXPECT_FALSE(reg.open("../x.json"));
  EXPECT_FALSE(reg.open(""));
}

TEST_F(StoreTest, RegistryFailsWithoutADataFolder) {
  testing::EnvGuard env;
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  StoreRegistry reg("dev.quillmote.desktop");
  EXPECT_FALSE(reg.open("settings.json"));
}

// The data and cache folders: made 0700 when missing, tightened when the user's and open to
// others (one line each), left alone behind another user's link or when another user's.
TEST_F(StoreTest, AppFoldersAreMadePrivate) {
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  const fs::path data = root / "data" / "app.id", cache = root / "cache" / "app.id";
  ::testing::internal::CaptureStderr();
  make_app_folders_private("app.id");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(cache), 0700u);
  EXPECT_EQ(mode(root / "data"), 0700u);

  ::chmod(data.c_str(), 0755);
  ::chmod(cache.c_str(), 0711);
  ::testing::internal::CaptureStderr();
  make_app_folders_private("app.id");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "private folders: " + data.string() + " was open to others (mode 0755); now 0700\n" +
                "private folders: " + cache.string() +
                " was open to others (mode 0711); now 0700\n");
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(cache), 0700u);

  if (::geteuid() == 0) {
    // The data folder is another user's link to a folder of the user's; the cache folder
    // is another user's.
    fs::create_directory(root / "mine");
    ::chmod((root / "mine").c_str(), 0755);
    fs::remove(data);
    fs::create_directory_symlink(root / "mine", data);
    ASSERT_EQ(::lchown(data.c_str(), 65534, 65534), 0);
    ::chmod(cache.c_str(), 0755);
    ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
    ::testing::internal::CaptureStderr();
    make_app_folders_private("app.id");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "private folders: " + data.string() +
                  " is left as it is: through a link of another user: " + data.string() + "\n");
    EXPECT_EQ(mode(root / "mine"), 0755u);
    EXPECT_EQ(mode(cache), 0755u);
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
}

TEST_F(StoreTest, StaleTemporaryFilesAreRemovedOnOpen) {
  write(root / ".s.json.tmp-abc123", "{");
  write(root / ".s.json.tmp-new123", "{");
  write(root / ".other", "x");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(root / ".s.json.tmp-abc123", old);
  Store::open(root, "s.json");
  EXPECT_FALSE(fs::exists(root / ".s.json.tmp-abc123"));
  EXPECT_TRUE(fs::exists(root / ".s.json.tmp-new123"));  // may belong to a save under way
  EXPECT_TRUE(fs::exists(root / ".other"));
}

}  // namespace
}  // namespace qm
