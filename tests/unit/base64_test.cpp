// Base64: the RFC 4648 vectors both ways and the strict decoder's refusals.
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The empty input encodes to the empty string, and padding fills the last group of four for the
// inputs of lengths 1 to 5.
TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

// Covering all 256 byte values forces the two alphabet characters '+' and '/', so a URL-safe
// alphabet would fail here.
TEST(Base64, EveryByteValueAndBothSpecialCharacters) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string text = base64_encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(base64_decode(text), all);
}

TEST(Base64, StrictDecoderRefusals) {
  // Refused: missing or extra padding, data after or inside padding, whitespace, URL-safe
  // characters, nonzero leftover bits ("Zh==", "Zm9="), and input that is all padding.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\n", " Zm9v", "Zm9-",
                          "Zm9_", "Zh==", "Zm9=", "====", "Zm8=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace qm
