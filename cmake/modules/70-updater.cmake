# Updates: the minisign verifier (platform) and the updater facility (shell).
pkg_check_modules(QM_UPD_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(qm_platform PRIVATE src/platform/minisign.cpp)
target_link_libraries(qm_platform PUBLIC PkgConfig::QM_UPD_SODIUM)

qm_add_gtest(minisign_test SOURCES tests/unit/minisign_test.cpp LIBS qm_platform)

target_sources(qm_shell PRIVATE src/shell/updater.cpp src/shell/linux/updater_linux.cpp)

# The tests build the facility and the process facility it restarts with on their own, so that
# they need neither GTK nor the embedded page of the shell library.
add_library(qm_updater_alone STATIC src/shell/updater.cpp src/shell/linux/updater_linux.cpp
  src/shell/linux/process_linux.cpp)
target_link_libraries(qm_updater_alone PUBLIC qm_platform)

qm_add_gtest(updater_test SOURCES tests/unit/updater_test.cpp LIBS qm_updater_alone)
# Needs /usr/bin/python3, openssl and minisign (the stand-in update server), no desktop.
qm_add_gtest(updater_server_test SOURCES tests/integration/updater_server_test.cpp LIBS qm_updater_alone)

# The stand-in program of the replace-and-restart test, as the running and the new version.
foreach(v old:0.1.11 new:0.2.0)
  string(REPLACE ":" ";" v ${v})
  list(GET v 0 name)
  list(GET v 1 version)
  add_executable(updater_test_app_${name} tests/support/updater_test_app.cpp)
  target_link_libraries(updater_test_app_${name} PRIVATE qm_updater_alone)
  target_compile_definitions(updater_test_app_${name} PRIVATE QM_TEST_APP_VERSION="${version}")
endforeach()
qm_add_headless_test(updater_restart_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/integration/updater_restart_test.py
          $<TARGET_FILE:updater_test_app_old> $<TARGET_FILE:updater_test_app_new>
  OPTIONS --no-x --no-dbus --no-pulse
  TIMEOUT 120)
