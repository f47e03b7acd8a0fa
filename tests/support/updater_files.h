#pragma once
// Small file helpers of the updater tests (and the shared ones of tests/support/files.h).
#include <elf.h>

#include <cstring>
#include <string>

#include "tests/support/files.h"

namespace qm::testing {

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
