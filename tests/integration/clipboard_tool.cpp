// Drives the clipboard writer and the paste from the command line, for the X11 tests:
//   clipboard_tool serve FILE    places FILE's bytes on the clipboard, prints "OK", then keeps
//                                the main thread blocked on stdin (the text is served meanwhile)
//   clipboard_tool deliver FILE  the same, then 150 ms later Control+V, then "PASTED"
//   clipboard_tool keep FILE [MS]  the same as serve, then on the end of stdin hands the text
//                                to the clipboard manager as the program does when it ends
//                                (waiting at most MS, the program's own bound by default),
//                                prints "HANDED yes" or "HANDED no" and ends
//   clipboard_tool paste         Control+V only
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "lib/clipboard.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  if (cmd == "paste") {
    qm::paste_clipboard();
    return 0;
  }
  if (argc < 3) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = qm::copy_to_clipboard(std::move(text));
  if (!r) {
    std::cout << "ERR " << (r.error() == qm::ClipboardError::Occupied ? "Occupied" : "Failed")
              << std::endl;
    return 1;
  }
  std::cout << "OK" << std::endl;
  if (cmd == "deliver") {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    qm::paste_clipboard();
    std::cout << "PASTED" << std::endl;
  }
  std::string line;
  std::getline(std::cin, line);  // until the test closes stdin
  if (cmd == "keep") {
    bool handed =
        argc > 3
            ? qm::clipboard::hand_over_to_manager(std::chrono::milliseconds(std::stoi(argv[3])))
            : qm::clipboard::hand_over_to_manager();
    std::cout << "HANDED " << (handed ? "yes" : "no") << std::endl;
  }
  return 0;
}
