/* The idle floor of a program that polls every 200 ms: a thread that sleeps 200 ms, looks at
   an empty queue and sleeps again. bench/idle_memory.py runs it beside the program as a
   reference for the idle CPU. */
#include <stdatomic.h>
#include <time.h>

static atomic_int queue_length;

int main(void) {
  const struct timespec poll = {0, 200 * 1000 * 1000};
  for (;;) {
    if (atomic_load(&queue_length) == 0) nanosleep(&poll, NULL);
  }
}
