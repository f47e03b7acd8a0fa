// Holds a hotkey as another X client would: registers the texts given as arguments, prints
// "held" (or the error) and keeps them until standard input closes.
#include <iostream>
#include <string>

#include "platform/hotkeys.h"

int main(int argc, char** argv) {
  auto mgr = qm::create_hotkey_manager();
  if (!mgr) {
    std::cerr << mgr.error() << "\n";
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    auto hk = qm::parse_hotkey(argv[i]);
    if (!hk || !(*mgr)->register_hotkey(*hk)) {
      std::cerr << "cannot hold " << argv[i] << "\n";
      return 1;
    }
  }
  std::cout << "held" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
