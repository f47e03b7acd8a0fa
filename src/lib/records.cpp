/*
 * Reads and writes the TranscribeResponse record tree as JSON text. For reading, each record is
 * described by a RecordShape: two name texts and a field list. A field callback casts the untyped
 * record pointer back to its struct and reads the field at the index the Reader passes. Nested
 * records recurse through read_record with their own shape and callback. Writing goes through
 * ObjectWriter, which emits the same keys in the same order as the shapes, nesting one writer per
 * object inside its parent's key.
 */
#include "lib/records.h"

#include <array>

#include "platform/json.h"

namespace qm {

namespace {

using json::FieldShape;
using json::Reader;
using json::RecordShape;

// Each entry's position is the index the field callback receives. The flag is false exactly for
// the members held in std::optional.
constexpr std::array<FieldShape, 2> kSubscriptionFields{{{"active", true}, {"renewsAt", false}}};
// The element count in the second text matches the field array's size; keep both in step when a
// field is added.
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
  // Any index other than 0 reads renewsAt, so this relies on the reader passing only indexes
  // inside the shape.
  return i == 0 ? r.read_bool(s.active) : r.read_optional_string(s.renewsAt);
}

bool account_field(Reader& r, void* p, std::size_t i) {
  auto& a = *static_cast<Account*>(p);
  switch (i) {
    case 0:
      return r.read_string(a.userId);
    case 1:
      return r.read_string(a.email);
    case 2:
      return r.read_string(a.name);
    case 3:
      return r.read_optional_string(a.avatarUrl);
    case 4:
      return r.read_f64(a.freeRemainingSeconds);
    case 5:
      return r.read_f64(a.walletBalanceVnd);
    default:
      // Index 6, subscription, is parsed as a nested record with its own shape.
      return r.read_record(kSubscription, &a.subscription, subscription_field);
  }
}

bool response_field(Reader& r, void* p, std::size_t i) {
  auto& t = *static_cast<TranscribeResponse*>(p);
  switch (i) {
    case 0:
      return r.read_string(t.text);
    case 1:
      return r.read_f64(t.seconds);
    case 2:
      return r.read_f64(t.chargedVnd);
    default:
      // Index 3, account, recurses into kAccount and, through it, kSubscription.
      return r.read_record(kAccount, &t.account, account_field);
  }
}

// Writes the members of one object: a comma before every member but the first.
struct ObjectWriter {
  // This is a reference, so nested writers append to the same string as their parent.
  std::string& out;
  bool first = true;

  void key(std::string_view k) {
    // The opening brace comes with the first key, so a writer must write at least one key before
    // close.
    out.push_back(first ? '{' : ',');
    first = false;
    json::write_string(out, k);
    out.push_back(':');
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    json::write_string(out, v);
  }
  void optional_text(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v) {
      json::write_string(out, *v);
    } else {
      out += "null";
    }
  }
  void number(std::string_view k, double v) {
    key(k);
    json::write_double(out, v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  }
  void close() { out.push_back('}'); }
};

}  // namespace

std::expected<TranscribeResponse, std::string> parse_transcribe_response(std::string_view body) {
  Reader r(body);
  TranscribeResponse t;
  // finish runs only after the record is read, so text left after the closing brace also fails.
  if (!r.read_record(kResponse, &t, response_field) || !r.finish()) {
    return std::unexpected(r.error_text());
  }
  return t;
}

std::string transcribe_response_to_json(const TranscribeResponse& r) {
  std::string out;
  // The 256 bytes cover the fixed keys and numbers; the transcript is the only text of unbounded
  // size.
  out.reserve(256 + r.text.size());
  ObjectWriter top{out};
  top.text("text", r.text);
  top.number("seconds", r.seconds);
  top.number("chargedVnd", r.chargedVnd);
  // The nested writer's first key supplies the '{' right after this ':'. The output reads
  // {"text":…,"account":{"userId":…,"subscription":{"active":true,"renewsAt":null}}}.
  top.key("account");
  const Account& a = r.account;
  ObjectWriter acc{out};
  acc.text("userId", a.userId);
  acc.text("email", a.email);
  acc.text("name", a.name);
  acc.optional_text("avatarUrl", a.avatarUrl);
  acc.number("freeRemainingSeconds", a.freeRemainingSeconds);
  acc.number("walletBalanceVnd", a.walletBalanceVnd);
  acc.key("subscription");
  ObjectWriter sub{out};
  sub.boolean("active", a.subscription.active);
  sub.optional_text("renewsAt", a.subscription.renewsAt);
  // Objects close innermost first: sub, then acc, then top.
  sub.close();
  acc.close();
  top.close();
  return out;
}

}  // namespace qm
