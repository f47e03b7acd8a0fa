#pragma once
// The commands that the page invokes by name, and the one dispatcher the shell hands every
// request of the page to. Runs on the main thread; each command answers before it returns.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.h"
#include "platform/json_value.h"

namespace qm {

// The answer to one request: a JSON value (the page's call yields it) or an error value (the
// call fails with it; every error of the program's commands is a JSON text).
using CommandResult = std::expected<Json, Json>;
using CommandResponder = std::function<void(CommandResult)>;

struct CommandRequest {
  std::string cmd;
  Json args = Json::object();  // named arguments as the page sent them
  AppHandle app;
  CommandResponder respond;  // called at most once
};

// One entry of a command table: the command's whole name and what serves it.
template <typename Run>
struct CommandEntry {
  std::string_view name;
  Run run;
};

// The entry named `name`, matched whole, byte for byte; nullptr when there is none.
template <typename Run, size_t N>
constexpr const Run* find_command(const CommandEntry<Run> (&table)[N], std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return &e.run;
  return nullptr;
}

// Runs the command named by req.cmd and answers it: true. A name that is not one of the
// program's commands is dropped unanswered: false (the shell then fails the call with
// command_not_found).
bool dispatch_command(CommandRequest req);

// The names the dispatcher serves, in the order of the command table.
std::vector<std::string> command_names();

// The shell's failure for a command nobody serves.
std::string command_not_found(const std::string& cmd);

}  // namespace qm
