#pragma once
// Building the context fails only when a built-in value does not parse, which means the
// build itself is broken: that ends start-up (see build_context_on_startup_thread).
#include <source_location>
#include <string>
#include <string_view>

#include "config/app_context.h"

namespace qm {

[[noreturn]] inline void throw_context_error(
    std::string_view what, std::string_view error,
    std::source_location where = std::source_location::current()) {
  throw ContextBuildError("built-in " + std::string(what) +
                          " does not parse: " + std::string(error) + " (at " + where.file_name() +
                          ":" + std::to_string(where.line()) + ":" +
                          std::to_string(where.column()) + ")");
}

}  // namespace qm
