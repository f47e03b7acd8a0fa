// The session-token store without a Secret Service: the plain form, values that give no
// token, failures that leave the file alone and never show the token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lib/token_store.h"
#include "platform/base64.h"
#include "platform/protect.h"
#include "tests/support/env_guard.h"
#include "tests/support/files.h"
#include "tests/support/test_runtime.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

class TokenTest : public ::testing::Test {
 protected:
  // No session bus: protection must fail, whatever desktop the tests run on.
  void SetUp() override {
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) env_.unset(v);
  }
  void TearDown() override { env_.restore(); }
  std::string file_text() { return testing::read_file(file()); }
  void put(const std::string& text) { testing::write_file(file(), text); }
  fs::path file() { return t.rt->data_dir() / "secure.json"; }

  TestApp t;
  testing::EnvGuard env_;
};

TEST_F(TokenTest, NoFileGivesNoneAndCreatesNothing) {
  EXPECT_EQ(read_token(t.app), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(TokenTest, StoredValues) {
  const std::string sealed_junk = base64_encode(std::string(64, 'x'));
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"session_token":"abc.def"})", "abc.def"},
      {R"({"session_token":"   "})", "   "},
      {R"({"session_token":"Tiếng Việt"})", "Tiếng Việt"},
      {R"({"session_token":""})", std::nullopt},
      {R"({"session_token":null})", std::nullopt},
      {R"({"session_token":12})", std::nullopt},
      {R"({"session_token":true})", std::nullopt},
      {R"({"session_token":["a"]})", std::nullopt},
      {R"({"session_token":{"plain":"a"}})", std::nullopt},
      {R"({"session_token":{"protected":5}})", std::nullopt},
      {R"({"session_token":{"protected":"not base64!"}})", std::nullopt},
      {R"({"session_token":{"protected":"QUJD"}})", std::nullopt},  // too short to be sealed
      {"not json", std::nullopt},
      {R"(["session_token","abc"])", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    TestApp fresh;
    fs::create_directories(fresh.rt->data_dir());
    std::ofstream(fresh.rt->data_dir() / "secure.json") << text;
    EXPECT_EQ(read_token(fresh.app), want) << text;
  }
  TestApp fresh;
  fs::create_directories(fresh.rt->data_dir());
  std::ofstream(fresh.rt->data_dir() / "secure.json")
      << R"({"session_token":{"protected":")" + sealed_junk + "\"}}";
  EXPECT_EQ(read_token(fresh.app), std::nullopt);
}

TEST_F(TokenTest, WriteWithoutProtectionFailsAndLeavesTheFile) {
  put(R"({"session_token":"old","keep":1})");
  const std::string before = file_text();
  const std::string token = "secret-token-Việt 123";
  auto r = write_token(t.app, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot protect the session token: ")) << r.error();
  EXPECT_NE(r.error().find("Secret Service"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("secret-token"), std::string::npos);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(read_token(t.app), "old");

  auto checked = write_token_checked(t.app, token);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, ProtectFailure::Unavailable);
  EXPECT_EQ(checked.error().message, r.error());

  auto p = protect_data({});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, ProtectFailure::Unavailable);
  auto u = unprotect_data(std::vector<uint8_t>(64, 1));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, ProtectFailure::Unavailable);
}

// The unlock prompt only where someone can see it, and never when the session says not to.
TEST_F(TokenTest, UnlockPromptNeedsADisplay) {
  const char* vars[] = {"DISPLAY", "WAYLAND_DISPLAY", "QUILLMOTE_NO_KEYRING_PROMPT"};
  struct Case {
    const char* display;
    const char* wayland;
    const char* no_prompt;
    bool want;
  };
  const Case cases[] = {
      {":0", nullptr, nullptr, true},     {nullptr, "wayland-0", nullptr, true},
      {nullptr, nullptr, nullptr, false}, {"", "", nullptr, false},
      {":0", nullptr, "1", false},        {nullptr, "wayland-0", "yes", false},
      {":0", nullptr, "0", true},         {":0", nullptr, "", true},
  };
  testing::EnvGuard env;
  for (const auto& c : cases) {
    const char* values[] = {c.display, c.wayland, c.no_prompt};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        env.set(vars[i], values[i]);
      } else {
        env.unset(vars[i]);
      }
    }
    EXPECT_EQ(protect_may_prompt(), c.want)
        << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-") << " "
        << (c.no_prompt ? c.no_prompt : "-");
  }
}

TEST_F(TokenTest, RemoveWritesTheOtherMembersOrAnEmptyObject) {
  ASSERT_TRUE(remove_token(t.app));
  EXPECT_EQ(file_text(), "{}");
  TestApp other;
  fs::create_directories(other.rt->data_dir());
  std::ofstream(other.rt->data_dir() / "secure.json")
      << R"({"a":[1],"session_token":"tok","b":"x"})";
  ASSERT_TRUE(remove_token(other.app));
  EXPECT_EQ(read_token(other.app), std::nullopt);
  EXPECT_EQ(testing::read_file(other.rt->data_dir() / "secure.json"),
            "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"x\"\n}");
}

TEST_F(TokenTest, StoreThatCannotOpen) {
  t.rt->store_error = "cannot determine the data folder: HOME is not set";
  EXPECT_EQ(read_token(t.app), std::nullopt);
  auto w = write_token(t.app, "tok");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), t.rt->store_error);
  auto checked = write_token_checked(t.app, "tok");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, ProtectFailure::Other);
  auto r = remove_token(t.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t.rt->store_error);
}

}  // namespace
}  // namespace qm
