#include "lib/records.h"

#include <array>

#include "platform/json.h"

namespace qm {

namespace {

using json::FieldShape;
using json::Reader;
using json::RecordShape;

constexpr std::array<FieldShape, 2> kSubscriptionFields{{{"active", true}, {"renewsAt", false}}};
constexpr RecordShape kSubscription{"struct Subscription", "struct Subscription with 2 elements",
                                    kSubscriptionFields};

constexpr std::array<FieldShape, 7> kAccountFields{{{"userId", true},
                                                    {"email", true},
                                                    {"name", true},
                                                    {"avatarUrl", false},
                                                    {"freeRemainingSeconds", true},
                                                    {"walletBalanceVnd", true},
                                                    {"subscription", true}}};
constexpr RecordShape kAccount{"struct Account", "struct Account with 7 elements", kAccountFields};

constexpr std::array<FieldShape, 4> kResponseFields{
    {{"text", true}, {"seconds", true}, {"chargedVnd", true}, {"account", true}}};
constexpr RecordShape kResponse{"struct TranscribeResponse",
                                "struct TranscribeResponse with 4 elements", kResponseFields};

bool subscription_field(Reader& r, void* p, std::size_t i) {
  auto& s = *static_cast<Subscription*>(p);
  return i == 0 ? r.read_bool(s.active) : r.read_optional_string(s.renewsAt);
}

bool account_field(Reader& r, void* p, std::size_t i) {
  auto& a = *static_cast<Account*>(p);
  switch (i) {
    case 0: return r.read_string(a.userId);
    case 1: return r.read_string(a.email);
    case 2: return r.read_string(a.name);
    case 3: return r.read_optional_string(a.avatarUrl);
    case 4: return r.read_f64(a.freeRemainingSeconds);
    case 5: return r.read_f64(a.walletBalanceVnd);
    default: return r.read_record(kSubscription, &a.subscription, subscription_field);
  }
}

bool response_field(Reader& r, void* p, std::size_t i) {
  auto& t = *static_cast<TranscribeResponse*>(p);
  switch (i) {
    case 0: return r.read_string(t.text);
    case 1: return r.read_f64(t.seconds);
    case 2: return r.read_f64(t.chargedVnd);
    default: return r.read_record(kAccount, &t.account, account_field);
  }
}

void put_key(std::string& out, std::string_view key) {
  json::write_string(out, key);
  out.push_back(':');
}

void put_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::write_string(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

std::expected<TranscribeResponse, std::string> parse_transcribe_response(std::string_view body) {
  Reader r(body);
  TranscribeResponse t;
  if (!r.read_record(kResponse, &t, response_field) || !r.finish()) {
    return std::unexpected(r.error_text());
  }
  return t;
}

std::string transcribe_response_to_json(const TranscribeResponse& r) {
  std::string out;
  out.reserve(256 + r.text.size());
  out.push_back('{');
  put_key(out, "text");
  json::write_string(out, r.text);
  out.push_back(',');
  put_key(out, "seconds");
  json::write_double(out, r.seconds);
  out.push_back(',');
  put_key(out, "chargedVnd");
  json::write_double(out, r.chargedVnd);
  out.push_back(',');
  put_key(out, "account");
  const Account& a = r.account;
  out.push_back('{');
  put_key(out, "userId");
  json::write_string(out, a.userId);
  out.push_back(',');
  put_key(out, "email");
  json::write_string(out, a.email);
  out.push_back(',');
  put_key(out, "name");
  json::write_string(out, a.name);
  out.push_back(',');
  put_key(out, "avatarUrl");
  put_optional(out, a.avatarUrl);
  out.push_back(',');
  put_key(out, "freeRemainingSeconds");
  json::write_double(out, a.freeRemainingSeconds);
  out.push_back(',');
  put_key(out, "walletBalanceVnd");
  json::write_double(out, a.walletBalanceVnd);
  out.push_back(',');
  put_key(out, "subscription");
  out.push_back('{');
  put_key(out, "active");
  out += a.subscription.active ? "true" : "false";
  out.push_back(',');
  put_key(out, "renewsAt");
  put_optional(out, a.subscription.renewsAt);
  out += "}}}";
  return out;
}

}  // namespace qm
