# The desktop session every integration test runs in.
qm_add_headless_test(session_full COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/session_check.sh full
  TIMEOUT 60)
qm_add_headless_test(session_bare COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/session_check.sh bare
  OPTIONS --no-x --no-pulse --no-keyring TIMEOUT 60)
qm_add_headless_test(session_locked_keyring
  COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/session_check.sh locked
  OPTIONS --locked-keyring TIMEOUT 60)
