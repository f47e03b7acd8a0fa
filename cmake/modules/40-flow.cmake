# Service client on libcurl, the stop-and-transcribe flow, clipboard and paste on X11, and the
# fake transcription service for the tests.
pkg_check_modules(QM_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QM_FLOW_X11 REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(qm_platform PUBLIC PkgConfig::QM_CURL PkgConfig::QM_FLOW_X11)

target_sources(qm_platform PRIVATE src/platform/multipart.cpp
  src/platform/linux/http_curl.cpp
  src/platform/linux/x_errors.cpp
  src/platform/linux/clipboard_x11.cpp
  src/platform/linux/keyboard_xtest.cpp)
target_sources(qm_core PRIVATE src/lib/service_client.cpp
  src/lib/clipboard.cpp
  src/lib/flow.cpp)

# The fake service and its starter, for the tests and the benchmark.
add_library(qm_fake_service STATIC tests/support/fake_service.cpp)
target_link_libraries(qm_fake_service PUBLIC qm_platform)
target_compile_definitions(qm_fake_service PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

qm_add_gtest(http_client_test SOURCES tests/unit/http_client_test.cpp LIBS qm_fake_service)
qm_add_gtest(service_client_test SOURCES tests/unit/service_client_test.cpp
  LIBS qm_fake_service qm_test_runtime)
qm_add_gtest(flow_test SOURCES tests/unit/flow_test.cpp LIBS qm_fake_service qm_test_runtime)
qm_add_gtest(clipboard_test SOURCES tests/unit/clipboard_test.cpp LIBS qm_core)

# Clipboard and paste on a real X display, one session per case of clipboard_x11_test.py.
add_executable(clipboard_tool tests/integration/clipboard_tool.cpp)
target_link_libraries(clipboard_tool PRIVATE qm_core)
foreach(c clipboard:180 paste:180 keep:120)
  string(REPLACE ":" ";" c ${c})
  list(GET c 0 name)
  list(GET c 1 timeout)
  qm_add_headless_test(clipboard_x11_test.${name}
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/integration/clipboard_x11_test.py
            $<TARGET_FILE:clipboard_tool> ${name}
    OPTIONS --no-pulse --no-keyring TIMEOUT ${timeout})
endforeach()

qm_add_bench(bench_session_flow SOURCES bench/bench_session_flow.cpp
  LIBS qm_fake_service qm_test_runtime)

# Stop to clipboard and paste, end to end on a real display.
add_executable(client_session_test tests/integration/client_session_test.cpp)
target_link_libraries(client_session_test PRIVATE qm_fake_service qm_test_runtime
  GTest::gtest GTest::gtest_main qm_options)
target_compile_definitions(client_session_test PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
qm_add_headless_test(client_session_test COMMAND $<TARGET_FILE:client_session_test>
  OPTIONS --no-pulse --no-keyring TIMEOUT 120)
