#pragma once
// The client of the transcription service.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_handle.h"
#include "lib/records.h"
#include "platform/json_value.h"

namespace qm {

std::expected<TranscribeResponse, std::string> transcribe(const std::string& base_url,
                                                          const std::string& token,
                                                          const std::string& language,
                                                          const std::string& initial_prompt,
                                                          std::vector<uint8_t> wav);

// One authenticated request; method "GET" or "POST". Loads the settings and the token itself.
std::expected<Json, std::string> api_request(const AppHandle& app, const std::string& method,
                                             const std::string& path,
                                             const std::optional<Json>& body);

// Tests only: shorter client time-outs (until the head, then for the body). Zero gives the
// product's 30 seconds back.
void set_service_timeouts_for_tests(std::chrono::milliseconds head, std::chrono::milliseconds body);

}  // namespace qm
