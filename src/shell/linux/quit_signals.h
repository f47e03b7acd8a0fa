#pragma once
// The program's end on SIGTERM, SIGINT and SIGHUP (a logout, `kill`, a service manager, a
// closed terminal): the same road as the tray's Quit, so that the main loop ends, the
// clipboard goes to a clipboard manager and the stores stay whole.
#include <functional>

namespace qm::shell {

// From now on the first of these signals runs `quit` on the main loop. A second one, or 5 s
// in which the program has not ended, ends the process at once (by the signal itself, or
// by SIGALRM). A signal the process inherited as ignored (`nohup`) is left ignored. Installed
// once, on the main thread, before the main loop runs.
void end_on_quit_signals(std::function<void()> quit);

}  // namespace qm::shell
