/*
 * Records the launch arguments, then hands control to the application's run loop.
 */
#include "shell/run.h"

int main(int argc, char** argv) {
  qm::shell::record_launch(argc, argv);
  qm::run();
}
