# Status model and tray, hotkeys, sign-in links, second launch and the setup hook.
target_sources(qm_core PRIVATE src/lib/status.cpp
  src/lib/recording.cpp
  src/lib/hotkey_listener.cpp
  src/lib/deep_links.cpp
  src/lib/setup.cpp)

qm_add_gtest(status_test SOURCES tests/unit/status_test.cpp LIBS qm_test_runtime)

# Hotkey facility: parsing everywhere, X11 grabs on Linux.
target_sources(qm_platform PRIVATE src/platform/hotkeys.cpp)
pkg_check_modules(QM_DESKTOP_X11 REQUIRED IMPORTED_TARGET x11 xtst)
target_sources(qm_platform PRIVATE src/platform/linux/hotkeys_x11.cpp)
target_link_libraries(qm_platform PUBLIC PkgConfig::QM_DESKTOP_X11)
qm_add_gtest(hotkeys_parse_test SOURCES tests/unit/hotkeys_parse_test.cpp LIBS qm_platform)

# A GoogleTest binary that needs the desktop session: run whole inside headless-session.
function(qm_desktop_session_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;OPTIONS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
    qm_options)
  target_compile_definitions(${name} PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  qm_add_headless_test(${name} COMMAND $<TARGET_FILE:${name}> OPTIONS ${A_OPTIONS}
    TIMEOUT ${A_TIMEOUT})
endfunction()

# A second X client that holds hotkeys (also for the desktop cases below).
add_executable(hotkey_holder tests/integration/hotkey_holder.cpp)
target_link_libraries(hotkey_holder PRIVATE qm_platform qm_options)

qm_desktop_session_gtest(hotkey_x11_test SOURCES tests/integration/hotkey_x11_test.cpp
  LIBS qm_platform PkgConfig::QM_DESKTOP_X11 OPTIONS --no-pulse --no-keyring)
target_compile_definitions(hotkey_x11_test PRIVATE QM_HOTKEY_HOLDER="$<TARGET_FILE:hotkey_holder>")
add_dependencies(hotkey_x11_test hotkey_holder)
qm_desktop_session_gtest(x_error_router_test SOURCES tests/integration/x_error_router_test.cpp
  LIBS qm_platform PkgConfig::QM_DESKTOP_X11 OPTIONS --no-pulse --no-keyring)

# Core tests of the hotkey listener, the sign-in links and the setup hook.
qm_add_gtest(listener_test SOURCES tests/unit/listener_test.cpp LIBS qm_test_runtime)
# Storing a sign-in token needs the Secret Service: these run in a session with a keyring.
qm_desktop_session_gtest(deep_links_test SOURCES tests/unit/deep_links_test.cpp
  LIBS qm_test_runtime OPTIONS --no-x --no-pulse)
qm_desktop_session_gtest(setup_test SOURCES tests/unit/setup_test.cpp
  LIBS qm_test_runtime OPTIONS --no-x --no-pulse)

# Tray facility: StatusNotifierItem + dbusmenu. The shell links it; the tray tests build the
# source into their own small program, without the rest of the shell.
pkg_check_modules(QM_DESKTOP_DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4 gio-2.0)
target_sources(qm_shell PRIVATE src/shell/linux/tray_sni.cpp)
target_link_libraries(qm_shell PUBLIC PkgConfig::QM_DESKTOP_DBUSMENU)
add_executable(tray_probe tests/integration/tray_probe.cpp src/shell/linux/tray_sni.cpp)
target_link_libraries(tray_probe PRIVATE qm_test_runtime PkgConfig::QM_DESKTOP_DBUSMENU
  qm_options)
qm_add_headless_test(tray_sni_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/tray_sni_test.sh $<TARGET_FILE:tray_probe>
  OPTIONS --no-pulse --no-keyring TIMEOUT 120)

# Single-instance facility (POSIX). Its test builds the source in, without the rest of the shell.
target_sources(qm_shell PRIVATE src/shell/single_instance.cpp)
qm_add_gtest(single_instance_test
  SOURCES tests/unit/single_instance_test.cpp src/shell/single_instance.cpp LIBS qm_platform)

# Deep-link facility on xdg-utils.
target_sources(qm_shell PRIVATE src/shell/linux/deep_link_xdg.cpp)
qm_desktop_session_gtest(deep_link_xdg_test
  SOURCES tests/integration/deep_link_xdg_test.cpp src/shell/linux/deep_link_xdg.cpp
  LIBS qm_platform OPTIONS --no-x --no-dbus --no-pulse)

# The program with an event printer.
add_executable(quillmote_desktop_test_app tests/integration/desktop_test_app.cpp)
target_link_libraries(quillmote_desktop_test_app PRIVATE qm_shell qm_core qm_options)
# The same program as a newer version, for the update end-to-end cases.
add_executable(quillmote_desktop_test_app_next tests/integration/desktop_test_app.cpp)
target_link_libraries(quillmote_desktop_test_app_next PRIVATE qm_shell qm_core qm_options)
target_compile_definitions(quillmote_desktop_test_app_next PRIVATE QM_TEST_APP_VERSION="0.2.0")
# The desktop cases of tests/integration/desktop_e2e_test.py, each in a fresh session; a case
# that needs a desktop of another kind names its session options, one that runs long its time.
set(QM_DESKTOP_E2E_CASES
  tray
  hotkeys
  taken
  second
  xdgopen
  launch
  guard
  noserver
  nosource
  clipkeep
  busy
  longhome
  restartfds)
set(QM_DESKTOP_E2E_OPTIONS_noserver --no-pulse)
set(QM_DESKTOP_E2E_OPTIONS_nosource --no-source)
set(QM_DESKTOP_E2E_TIMEOUT_noserver 120)
set(QM_DESKTOP_E2E_TIMEOUT_nosource 120)
set(QM_DESKTOP_E2E_TIMEOUT_clipkeep 240)
foreach(c ${QM_DESKTOP_E2E_CASES})
  if(NOT DEFINED QM_DESKTOP_E2E_TIMEOUT_${c})
    set(QM_DESKTOP_E2E_TIMEOUT_${c} 180)
  endif()
  qm_add_headless_test(desktop_e2e_test.${c}
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/integration/desktop_e2e_test.py ${c}
            $<TARGET_FILE:quillmote_desktop_test_app> $<TARGET_FILE:hotkey_holder>
    OPTIONS ${QM_DESKTOP_E2E_OPTIONS_${c}}
    TIMEOUT ${QM_DESKTOP_E2E_TIMEOUT_${c}})
endforeach()

qm_add_bench(bench_session_hotkey SOURCES bench/bench_session_hotkey.cpp
  LIBS qm_test_runtime PkgConfig::QM_DESKTOP_X11)
