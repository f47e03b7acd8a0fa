#include "lib/run.h"
#include "shell/process.h"

int main(int argc, char** argv) {
  qm::process::set_launch(argc, argv);
  qm::run();
}
