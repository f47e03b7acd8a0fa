#pragma once
// The program's icon: a filled disc in the interface's accent colour #c2652a on a transparent
// square. The window icon is its 32 × 32 form; the installed icons are drawn from the same rule,
// and so is the tray's disc in the colour of the dictation status.
#include <cstddef>
#include <cstdint>

namespace qm {

inline constexpr uint8_t kDiscRed = 0xc2, kDiscGreen = 0x65, kDiscBlue = 0x2a;

// How many of the samples × samples points spread evenly over pixel (x, y) of a size × size
// icon lie on the disc (0 to samples²). A point is on the disc when it lies within 31/64 of the
// side from the square's centre: 15.5 pixels at 32 × 32, which leaves the outermost ring of
// pixels empty. With one sample the point is the pixel's centre and the edge is hard.
constexpr uint32_t disc_coverage(uint32_t size, uint32_t x, uint32_t y, uint32_t samples = 1) {
  // In units of 1/(2·samples) pixel, the square's centre is at size·samples and the radius is
  // 31·size·samples/32; distances are scaled by 32 to stay in integers.
  const int64_t centre = int64_t{size} * samples;
  const int64_t radius32 = int64_t{31} * size * samples;
  uint32_t inside = 0;
  for (uint32_t i = 0; i < samples; ++i) {
    for (uint32_t j = 0; j < samples; ++j) {
      const int64_t dx = 32 * (int64_t{2} * samples * x + 2 * i + 1 - centre);
      const int64_t dy = 32 * (int64_t{2} * samples * y + 2 * j + 1 - centre);
      if (dx * dx + dy * dy <= radius32 * radius32) ++inside;
    }
  }
  return inside;
}

// Paints the disc in red, green, blue into `rgba`, size × size pixels of four bytes (red, green,
// blue, alpha), with the share of samples on the disc as its alpha; pixels off the disc are left
// as they are.
constexpr void paint_disc(uint8_t* rgba, uint32_t size, uint8_t red, uint8_t green, uint8_t blue,
                          uint32_t samples = 1) {
  const uint32_t all = samples * samples;
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      const uint32_t cover = disc_coverage(size, x, y, samples);
      if (cover == 0) continue;
      uint8_t* p = rgba + (size_t{y} * size + x) * 4;
      p[0] = red;
      p[1] = green;
      p[2] = blue;
      p[3] = static_cast<uint8_t>((255 * cover + all / 2) / all);
    }
  }
}

}  // namespace qm
