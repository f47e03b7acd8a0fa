#pragma once
// The JSON reader and writer.
//
// The reader makes one forward pass over the bytes. It reads any JSON value into a Json, or
// reads a record straight into a C++ struct by a key table (object form with keys in any
// order, or array form with the values in table order). Errors carry the reader's message and
// the position where it stopped: line from 1, column in bytes from the start of that line.
//
// The writer writes compact JSON (or two-space indented JSON for files); doubles get the
// fewest digits that read back to the same value, always in floating-point form (12.0).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json_value.h"

namespace qm::json {

// Nesting depth at which reading a value gives up with "recursion limit exceeded". Records
// count as a level; skipped values of a record are not bounded (they use no recursion).
inline constexpr int kMaxDepth = 128;

struct Error {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // message + " at line {} column {}"
  std::string text() const;
};

// Line and column of a byte offset: line from 1, column = bytes since the line's start.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset);

// Exactly one JSON value, optionally surrounded by whitespace. Objects keep their members in
// the order written; a key given twice keeps its first place and its last value.
std::expected<Json, Error> parse_value(std::string_view text);
// The same, the error as its text.
std::expected<Json, std::string> parse(std::string_view text);

// One field of a record's key table, in declaration order.
struct FieldShape {
  std::string_view key;
  bool required = true;  // in the object form; the array form needs every element
};

struct RecordShape {
  std::string_view expecting;          // "struct Account"
  std::string_view expecting_array;    // "struct Account with 7 elements"
  std::span<const FieldShape> fields;  // at most 64
};

class Reader {
 public:
  // Reads the value of field `index` of the record at `record` with one of the value readers
  // below; false when that failed (the reader holds the error).
  using FieldFn = bool (*)(Reader& r, void* record, std::size_t index);

  explicit Reader(std::string_view text) : s_(text) {}

  bool read_record(const RecordShape& shape, void* record, FieldFn field);
  bool read_string(std::string& out);                          // expects "a string"
  bool read_optional_string(std::optional<std::string>& out);  // null gives none
  bool read_f64(double& out);                                  // expects "f64"
  bool read_bool(bool& out);                                   // expects "a boolean"
  bool read_value(Json& out);                                  // any value
  bool skip_value();                                           // any value, not kept
  // Only whitespace may follow.
  bool finish();

  bool failed() const { return failed_; }
  Error error() const;
  std::string error_text() const { return error().text(); }

 private:
  enum class NumKind { U64, I64, F64 };
  struct Number {
    NumKind kind = NumKind::U64;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
  };

  // The places of a number's parts, once its grammar was checked.
  struct NumberText {
    std::size_t start = 0, int_start = 0, int_end = 0;
    bool neg = false, is_float = false;
  };

  int peek_ws();                        // skips whitespace; the next byte or -1 at the end
  bool fail(std::string msg);           // at the current position
  bool fail_peek(std::string msg);      // just after the byte looked at
  bool fail_unplaced(std::string msg);  // placed where the enclosing record ends
  void place_error();
  bool ident(std::string_view rest);
  bool number_text(NumberText& t);
  bool number(Number& n);
  bool read_str(std::string_view& out, std::string& scratch);  // after the opening quote
  bool string_skip();  // after the opening quote; checks the string, decodes nothing
  bool string_body(std::string_view* out, std::string* scratch);
  bool hex4(uint32_t& out);
  bool colon();
  // Before the next member (element): 1 there is one, 0 the container ends, -1 failed.
  int next_in_map(bool& first);
  int next_in_seq(bool& first);
  bool invalid_type(std::string_view expected);
  bool end_map();
  bool end_seq();
  bool value(Json& out);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = kMaxDepth;
  bool failed_ = false;
  bool placed_ = false;
  std::size_t err_at_ = 0;
  std::string msg_;
  std::string key_;  // scratch for strings with escapes
};

// The description of a value in "invalid type: {}, expected {}": "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& v);
std::string describe_float(double d);
std::string describe_string(std::string_view s);

// Whether the bytes are UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Compact JSON.
std::string dump(const Json& v);
// Two-space indentation, as in the store files.
std::string dump_pretty(const Json& v);
void write_string(std::string& out, std::string_view s);
// Fewest digits that read back, in floating-point form; not finite gives null.
void write_double(std::string& out, double d);

}  // namespace qm::json
