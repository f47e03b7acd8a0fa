// Makes the files that an installation puts beside the program, from the program's own
// definitions: its desktop entry (the same one its link registration writes) and its icons.
//   qm_install_files desktop-entry EXECUTABLE OUT   the entry for the program installed there
//   qm_install_files icons DIR                      DIR/SIZExSIZE/apps/ID.png and
//                                                   DIR/scalable/apps/ID.svg
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "config/disc_icon.h"
#include "platform/posix_files.h"
#include "shell/linux/deep_link_xdg.h"

namespace {

constexpr unsigned kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// Installed files are read by everyone: 0644.
bool write_file(const std::filesystem::path& path, std::string_view text) {
  auto written = qm::write_file_atomically(path, text, 0644);
  if (!written) {
    std::cerr << "qm_install_files: cannot write " << path << " (" << written.error().step
              << "): " << std::strerror(written.error().err) << "\n";
  }
  return written.has_value();
}

// Small sizes keep the window icon's hard edge; larger ones get a smooth one (4 × 4 samples).
bool write_png(const std::filesystem::path& path, unsigned size) {
  const unsigned samples = size <= 32 ? 1 : 4;
  std::vector<guchar> px(size_t{size} * size * 4, 0);
  qm::paint_disc(px.data(), size, qm::kDiscRed, qm::kDiscGreen, qm::kDiscBlue, samples);
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                           static_cast<int>(size), static_cast<int>(size),
                                           static_cast<int>(size * 4), nullptr, nullptr);
  gchar* png = nullptr;
  gsize png_size = 0;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save_to_buffer(pb, &png, &png_size, "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::cerr << "qm_install_files: cannot draw " << path << ": " << (err ? err->message : "?")
              << "\n";
    g_clear_error(&err);
    return false;
  }
  ok = write_file(path, std::string_view(png, png_size));
  g_free(png);
  return ok;
}

int usage() {
  std::cerr << "usage: qm_install_files desktop-entry EXECUTABLE OUT | icons DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string what = argv[1];
  const qm::AppContext ctx = qm::build_context(qm::WebAssets{});
  if (what == "desktop-entry" && argc == 4) {
    std::filesystem::path exe = argv[2];
    if (!exe.is_absolute()) {
      std::cerr << "qm_install_files: the executable's path must be absolute: " << exe << "\n";
      return 2;
    }
    qm::shell::XdgDeepLinks links(qm::shell::deep_link_config(ctx, exe), {});
    return write_file(argv[3], links.desktop_entry(true)) ? 0 : 1;
  }
  if (what == "icons" && argc == 3) {
    const std::filesystem::path dir = argv[2];
    const std::string name = ctx.configuration.identifier;
    std::error_code ec;
    for (unsigned size : kSizes) {
      auto sub = dir / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
      std::filesystem::create_directories(sub, ec);
      if (ec || !write_png(sub / (name + ".png"), size)) return 1;
    }
    // The same disc as a vector drawing: radius 31/64 of the side.
    auto sub = dir / "scalable" / "apps";
    std::filesystem::create_directories(sub, ec);
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", qm::kDiscRed, qm::kDiscGreen,
                  qm::kDiscBlue);
    if (ec || !write_file(sub / (name + ".svg"),
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" "
                          "viewBox=\"0 0 64 64\"><circle cx=\"32\" cy=\"32\" r=\"31\" fill=\"" +
                              std::string(colour) + "\"/></svg>\n")) {
      return 1;
    }
    return 0;
  }
  return usage();
}
