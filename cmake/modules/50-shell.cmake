# The application shell on GTK 3 + WebKitGTK 4.1 (window, webview, embedded page, page
# bridge, opener, process), the program's start-up and the page's commands.
pkg_check_modules(QM_SHELL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(QM_SHELL_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(QM_SHELL_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
find_program(QM_BROTLI brotli REQUIRED)

target_sources(qm_core PRIVATE src/lib/commands.cpp src/lib/run.cpp)

# The embedded page: the built page when the ui module builds one, else our placeholder.
set(QM_SHELL_GEN_DIR ${CMAKE_BINARY_DIR}/generated/shell)
set(QM_SHELL_ASSETS_CPP ${QM_SHELL_GEN_DIR}/web_assets_data.cpp)
if(TARGET qm_ui_dist)
  set(QM_SHELL_PAGE_DIR ${QM_UI_DIST_DIR})
  set(QM_SHELL_PAGE_DEPS ${QM_UI_DIST_DIR}/index.html)
else()
  set(QM_SHELL_PAGE_DIR ${CMAKE_SOURCE_DIR}/src/shell/placeholder)
  file(GLOB_RECURSE QM_SHELL_PAGE_DEPS CONFIGURE_DEPENDS ${QM_SHELL_PAGE_DIR}/*)
endif()
add_custom_command(
  OUTPUT ${QM_SHELL_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${QM_SHELL_PAGE_DIR} -DOUT=${QM_SHELL_ASSETS_CPP}
          -DBROTLI=${QM_BROTLI} -DCACHE=${QM_SHELL_GEN_DIR}/br-cache
          -P ${CMAKE_SOURCE_DIR}/scripts/embed-assets.cmake
  DEPENDS ${QM_SHELL_PAGE_DEPS} ${CMAKE_SOURCE_DIR}/scripts/embed-assets.cmake
  COMMENT "Embedding the page (brotli)"
  VERBATIM)
add_custom_target(qm_shell_assets DEPENDS ${QM_SHELL_ASSETS_CPP})
if(TARGET qm_ui_dist)
  add_dependencies(qm_shell_assets qm_ui_dist)
endif()

# The page bridge's script, embedded as src/shell/bridge.js stands.
set(QM_SHELL_BRIDGE_JS_CPP ${QM_SHELL_GEN_DIR}/bridge_js.cpp)
add_custom_command(
  OUTPUT ${QM_SHELL_BRIDGE_JS_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/src/shell/bridge.js
          -DOUTPUT=${QM_SHELL_BRIDGE_JS_CPP} -DSYMBOL=kBridgeJs
          -P ${CMAKE_SOURCE_DIR}/scripts/embed-text.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/bridge.js ${CMAKE_SOURCE_DIR}/scripts/embed-text.cmake
  COMMENT "Embedding the page bridge's script"
  VERBATIM)

target_sources(qm_shell PRIVATE
  ${QM_SHELL_BRIDGE_JS_CPP}
  src/shell/assets.cpp
  src/shell/bridge.cpp
  src/shell/run.cpp
  src/shell/linux/gtk_app.cpp
  src/shell/linux/gtk_runtime.cpp
  src/shell/linux/process_linux.cpp
  src/shell/linux/quit_signals.cpp
  ${QM_SHELL_ASSETS_CPP})
add_dependencies(qm_shell qm_shell_assets)
target_link_libraries(qm_shell PUBLIC PkgConfig::QM_SHELL_GTK PkgConfig::QM_SHELL_WEBKIT
  PkgConfig::QM_SHELL_BROTLI)

# ---- tests --------------------------------------------------------------------------------
qm_add_gtest(quit_signals_test SOURCES tests/unit/quit_signals_test.cpp
  src/shell/linux/quit_signals.cpp LIBS PkgConfig::QM_SHELL_GTK qm_platform)
qm_add_gtest(commands_test SOURCES tests/unit/commands_test.cpp LIBS qm_test_runtime qm_fake_service)
qm_add_gtest(shell_bridge_test SOURCES tests/unit/shell_bridge_test.cpp
  LIBS qm_shell qm_test_runtime)

# The program with the test hooks (only tests run it), and the window and bridge tests in a
# desktop session, one session per case of shell_session_test.py.
add_executable(quillmote_shell_test_app tests/integration/shell_test_app.cpp)
target_link_libraries(quillmote_shell_test_app PRIVATE qm_shell qm_core qm_options)
foreach(c geometry minimize close broken page remote restart restartfail nodisplay private)
  set(opts --no-pulse)
  if(c STREQUAL "nodisplay")
    set(opts --no-pulse --no-x)
  endif()
  qm_add_headless_test(shell_session_test.${c}
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/integration/shell_session_test.py ${c}
            $<TARGET_FILE:quillmote> $<TARGET_FILE:quillmote_shell_test_app>
    OPTIONS ${opts}
    TIMEOUT 120)
endforeach()

# Start-up against a bare window with a WebKit view on the same page.
add_executable(qm_bare_webview bench/bare_webview.cpp)
target_link_libraries(qm_bare_webview PRIVATE qm_shell qm_options)
qm_add_bench(bench_session_startup SOURCES bench/bench_session_startup.cpp LIBS qm_options)
target_compile_definitions(bench_session_startup PRIVATE
  QM_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_session_startup quillmote_shell_test_app qm_bare_webview)
qm_add_gtest(shell_process_test SOURCES tests/unit/shell_process_test.cpp LIBS qm_shell)
