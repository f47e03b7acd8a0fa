#pragma once
// Small file helpers of the updater tests.
#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qm::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// The offset of the program's interpreter path in an ELF file of this machine (64-bit), or npos.
inline size_t interpreter_offset(const std::string& elf) {
  Elf64_Ehdr h;
  if (elf.size() < sizeof h) return std::string::npos;
  std::memcpy(&h, elf.data(), sizeof h);
  for (size_t i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (h.e_phoff + (i + 1) * sizeof ph > elf.size()) break;
    std::memcpy(&ph, elf.data() + h.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_INTERP) return ph.p_offset;
  }
  return std::string::npos;
}

}  // namespace qm::testing
