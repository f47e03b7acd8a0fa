#pragma once
// The dictation status: tray icon and tooltip, and the "status" event to the page.
#include <cstdint>
#include <string>

#include "lib/app_handle.h"

namespace qm {

enum class TrayStatus : uint8_t { Idle = 0, Listening = 1, Transcribing = 2, Error = 3 };

void set_status(const AppHandle& app, const std::string& state, const std::string& message);
void set_status_owned(const AppHandle& app, const std::string& state, std::string message);
// A status that stands until the next one: besides the listeners of the moment, a page that
// subscribes to "status" later (loaded later, or a view made later) is handed it.
void set_standing_status(const AppHandle& app, const std::string& state,
                         const std::string& message);
// The last status is "listening" or "transcribing".
bool dictation_under_way(const AppHandle& app);
void update_tray_status(const AppHandle& app, TrayStatus status);
void apply_tray_status(const AppHandle& app, TrayStatus status);  // main thread
RgbaImage status_icon(TrayStatus status);
VoidResult build_tray(const AppHandle& app);  // main thread
void on_tray_click(const AppHandle& app, const TrayEvent& event);
void on_tray_menu(const AppHandle& app, const std::string& item_id);
void show_main_window(const AppHandle& app);

}  // namespace qm
