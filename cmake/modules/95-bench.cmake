# References for bench/idle_memory.py (run by scripts/bench): a bare 200 ms poll loop.
add_executable(qm_poll_loop bench/poll_loop.c)
