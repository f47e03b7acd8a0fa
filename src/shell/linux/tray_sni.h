#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its menu served over
// com.canonical.dbusmenu. The item registers with org.kde.StatusNotifierWatcher when one runs
// and again whenever one appears; without a watcher (or without a bus) the tray keeps its
// state, prints one line, and the program goes on.
//
// Create, change and destroy it on the main thread (the thread that runs the default GLib main
// context); the definition's on_menu and on_event run there too. A left click reaches on_event
// as Click/Left/Up (the host's Activate), a middle click (SecondaryActivate) as Click/Middle/Up
// and the host's ContextMenu as Click/Right/Up.
#include <expected>
#include <memory>
#include <string>

#include "lib/app_handle.h"

namespace qm::shell {

std::expected<std::shared_ptr<Tray>, std::string> create_sni_tray(TrayDefinition def);

// The icon bytes as IconPixmap wants them: ARGB32 in network byte order (A, R, G, B per
// pixel), not premultiplied.
std::vector<uint8_t> rgba_to_argb_network(const std::vector<uint8_t>& rgba);

}  // namespace qm::shell
