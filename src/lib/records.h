#pragma once
// Records of the transcription service's answers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct Subscription {
  bool active = false;
  std::optional<std::string> renewsAt;
};

struct Account {
  std::string userId;
  std::string email;
  std::string name;
  std::optional<std::string> avatarUrl;
  double freeRemainingSeconds = 0;
  double walletBalanceVnd = 0;
  Subscription subscription;
};

struct TranscribeResponse {
  std::string text;
  double seconds = 0;
  double chargedVnd = 0;
  Account account;
};

// Reads a reply body; the error is the reader's text with " at line {} column {}".
std::expected<TranscribeResponse, std::string> parse_transcribe_response(std::string_view body);
// Compact JSON text of the record, keys in declaration order.
std::string transcribe_response_to_json(const TranscribeResponse& r);

}  // namespace qm
