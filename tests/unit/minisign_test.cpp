// Fixed vectors made with minisign 0.11 (the secret keys were thrown away afterwards).
#include "platform/minisign.h"

#include <gtest/gtest.h>

namespace {

using namespace qm::minisign;

// Two public keys in minisign's text form: an untrusted comment line carrying the key id, then the
// base64 key line.
const char* kKeyA =
    "untrusted comment: minisign public key 7057497714E46502\n"
    "RWQCZeQUd0lXcEASFWRZaf/HlYtP/1rvc0igKcpJPUQJ8YV7gPwrWwFU\n";
const char* kKeyB =
    "untrusted comment: minisign public key AA43D1FB05E81D4C\n"
    "RWRMHegF+9FDqvsbomN5SH0QOeqpNIN7qn6XFBYdIjcRV/2BIiDCYQyQ\n";
// Every vector below signs exactly these bytes, trailing newline included, so changing one
// character must fail verification.
const char* kData = "quillmote update\n";

const char* kUntrusted = "untrusted comment: signature from minisign secret key\n";
// Prehashed ("ED") by key A.
const char* kSigA =
    "RUQCZeQUd0lXcCXH9NwvbF5GDlRIjfJ2eGprDaImpkoPYo8kfecnrAsLw9jwT64Et3j7bw79p58Md524+M20QU1hh0xv"
    "vJbV3A8=";
// Each global signature pairs with the signature line above it and covers that signature together
// with its trusted comment.
const char* kGlobalA =
    "iReiykQvA21j8eIRxyAXaqKYMGcVzxMHUQv5vPdlg4VubfJqonJJGF1Zix7DAz+ed4k3WNu5AWiuQukByWIvBw==";
// Legacy ("Ed") by key A.
const char* kLegacyA =
    "RWQCZeQUd0lXcF8nzS4GjyhjRiWNiy0nQosr+nIHWyDhtTCbm8890586sunOfu+yTMJjCYolguumxqyfnljP5EPd8Mz2"
    "ay8xnAM=";
const char* kLegacyGlobalA =
    "b1Tm1ULmNI59V3ITBCISvUC8UstGXI9S0SeLjR8YxyGO6eqCnRpNeyOCqrugBMPo/Zh8s39QWNfZmdhVW/d9DA==";
// Prehashed by key B, and the same signature with key A's id put in its place.
const char* kSigB =
    "RURMHegF+9FDqkOqW9vvvBFl7I08drV7EgH5CYfyFpzMmVvnXo9j3tG6TvPsBFIaj/efW+8JdAoD5UC/EqRiyLqWA/hx"
    "n3UZ8ww=";
const char* kSigBAsA =
    "RUQCZeQUd0lXcEOqW9vvvBFl7I08drV7EgH5CYfyFpzMmVvnXo9j3tG6TvPsBFIaj/efW+8JdAoD5UC/EqRiyLqWA/hx"
    "n3UZ8ww=";
const char* kGlobalB =
    "jkwrT/fI0qn9c81OPAXA3aKkGDSdkNRfgHsMcgoULvmFc4SnYBgzaTTv9OJxy9gYhn2Jm9jJOJ+MsFETsOTIAw==";

// Assembles a four-line signature file (untrusted comment, signature, labelled trusted comment,
// global signature), each line ended by eol, so tests can vary the comment and the line ending.
std::string sig_file(const char* sig, const std::string& comment, const char* global,
                     const char* eol = "\n") {
  std::string u = kUntrusted;
  // Drops kUntrusted's own newline so that with eol "\r\n" every line ends in CRLF.
  u.pop_back();
  return u + eol + sig + eol + "trusted comment: " + comment + eol + global + eol;
}

// Parses the key, then the signature, then verifies; a "key: " or "sig: " prefix shows which parse
// failed. On success it returns verify's value, which the tests compare with the trusted comment.
std::expected<std::string, std::string> check(const char* key_text, const std::string& sig_text,
                                              std::string_view data) {
  auto key = parse_public_key(key_text);
  if (!key) return std::unexpected("key: " + key.error());
  auto sig = parse_signature(sig_text);
  if (!sig) return std::unexpected("sig: " + sig.error());
  return verify(*key, *sig, data);
}

TEST(Minisign, ParsesThePublicKeyAndItsId) {
  auto key = parse_public_key(kKeyA);
  ASSERT_TRUE(key) << key.error();
  // The id is printed as 16 uppercase hex digits, matching the key's untrusted comment.
  EXPECT_EQ(key_id_hex(key->key_id), "7057497714E46502");
}

TEST(Minisign, AcceptsPrehashedAndLegacySignatures) {
  auto pre = check(kKeyA, sig_file(kSigA, "release 0.2.0", kGlobalA), kData);
  ASSERT_TRUE(pre) << pre.error();
  EXPECT_EQ(*pre, "release 0.2.0");
  // prehashed is set for the "ED" form and cleared for the legacy "Ed" form.
  EXPECT_TRUE(parse_signature(sig_file(kSigA, "release 0.2.0", kGlobalA))->prehashed);

  auto legacy = check(kKeyA, sig_file(kLegacyA, "release 0.2.0 legacy", kLegacyGlobalA), kData);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_FALSE(parse_signature(sig_file(kLegacyA, "x", kLegacyGlobalA))->prehashed);

  // Files written on Windows.
  EXPECT_TRUE(check(kKeyA, sig_file(kSigA, "release 0.2.0", kGlobalA, "\r\n"), kData));
}

// Each case must fail, and its message must contain error_part, so the message tells which check
// refused it.
TEST(Minisign, RefusesWhatDoesNotVerify) {
  struct Case {
    const char* name;
    const char* key;
    std::string sig;
    std::string data;
    const char* error_part;
  };
  // A key-id mismatch is reported before any signature check and names both ids. Forging the id
  // moves the failure to the signature check, and a wrong global signature moves it to the trusted
  // comment.
  const Case cases[] = {
      {"altered file", kKeyA, sig_file(kSigA, "release 0.2.0", kGlobalA), "quillmote updatE\n",
       "does not match the file"},
      {"cut file", kKeyA, sig_file(kSigA, "release 0.2.0", kGlobalA), "quillmote",
       "does not match the file"},
      {"legacy, altered file", kKeyA, sig_file(kLegacyA, "release 0.2.0 legacy", kLegacyGlobalA),
       "quillmote update", "does not match the file"},
      {"altered trusted comment", kKeyA, sig_file(kSigA, "release 9.9.9", kGlobalA), kData,
       "trusted comment"},
      {"other key", kKeyA, sig_file(kSigB, "release 0.2.0", kGlobalB), kData,
       "another key (key id AA43D1FB05E81D4C, the trusted key is 7057497714E46502)"},
      {"other key, forged id", kKeyA, sig_file(kSigBAsA, "release 0.2.0", kGlobalB), kData,
       "does not match the file"},
      {"right key id, wrong key", kKeyB, sig_file(kSigB, "release 0.2.0", kGlobalA), kData,
       "trusted comment"},
  };
  for (const auto& c : cases) {
    auto r = check(c.key, c.sig, c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

// These are caught by the parsers alone, before verify: wrong line count, a missing "trusted
// comment: " label, bad base64, wrong lengths, or an unknown algorithm tag.
TEST(Minisign, RefusesMalformedFiles) {
  const std::string good = sig_file(kSigA, "c", kGlobalA);
  const std::pair<const char*, std::string> bad_sigs[] = {
      {"empty", ""},
      {"three lines", std::string(kUntrusted) + kSigA + "\ntrusted comment: c\n"},
      {"no trusted comment", std::string(kUntrusted) + kSigA + "\ncomment: c\n" + kGlobalA},
      {"not base64", sig_file("RUQC*ZeQU", "c", kGlobalA)},
      {"short signature", sig_file("RUQCZeQUd0lXcA==", "c", kGlobalA)},
      {"unknown algorithm",
       sig_file("WGQCZeQUd0lXcCXH9NwvbF5GDlRIjfJ2eGprDaImpkoPYo8kfecnrAsLw9jwT64Et3j7bw79p58Md524+"
                "M20QU1hh0xvvJbV3A8=",
                "c", kGlobalA)},
      {"short global signature", sig_file(kSigA, "c", "iReiykQvA21j8eIR")},
  };
  // The well-formed file is checked afterwards, so the refusals cannot come from a parser that
  // rejects everything.
  for (const auto& [name, text] : bad_sigs) EXPECT_FALSE(parse_signature(text)) << name;
  EXPECT_TRUE(parse_signature(good));

  // Keys are refused for empty text, a missing comment line, a short key, the prehashed tag that
  // only signatures carry, and bad base64.
  const char* bad_keys[] = {
      "",
      "RWQCZeQUd0lXcEASFWRZaf/HlYtP/1rvc0igKcpJPUQJ8YV7gPwrWwFU\n",  // key line only
      "untrusted comment: k\nRWQCZeQUd0lXcEASFWRZaf/HlYtP\n",        // too short
      "untrusted comment: k\nRUQCZeQUd0lXcEASFWRZaf/HlYtP/1rvc0igKcpJPUQJ8YV7gPwrWwFU\n",  // "ED"
      "untrusted comment: k\n%%%\n",
  };
  for (const char* k : bad_keys) EXPECT_FALSE(parse_public_key(k)) << k;
}

}  // namespace
