# JSON reader and writer, the service records, the settings, the key-value store and the
# protected session-token store.
target_sources(qm_platform PRIVATE src/platform/json.cpp src/platform/linux/protect_secret.cpp)
pkg_check_modules(QM_REC_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(QM_REC_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(qm_platform PUBLIC PkgConfig::QM_REC_SECRET PkgConfig::QM_REC_SODIUM)
target_sources(qm_store PRIVATE src/platform/store.cpp src/platform/linux/store_file.cpp)
target_sources(qm_core PRIVATE src/lib/records.cpp src/lib/settings.cpp src/lib/token_store.cpp)

foreach(t json store)
  qm_add_gtest(test_${t} SOURCES tests/unit/${t}_test.cpp LIBS qm_store qm_platform)
endforeach()
foreach(t records settings token)
  qm_add_gtest(test_${t} SOURCES tests/unit/${t}_test.cpp LIBS qm_test_runtime qm_core)
endforeach()

qm_add_bench(bench_json SOURCES bench/bench_json.cpp LIBS qm_core)

# The token store against the real keyring, each case in its own desktop session.
add_executable(token_tool tests/integration/token_tool.cpp)
target_link_libraries(token_tool PRIVATE qm_test_runtime qm_core qm_options)
set(QM_TOKEN_TEST ${CMAKE_SOURCE_DIR}/tests/integration/token_keyring.sh)
qm_add_headless_test(token_keyring COMMAND ${QM_TOKEN_TEST} $<TARGET_FILE:token_tool> full
  OPTIONS --no-pulse TIMEOUT 120)
qm_add_headless_test(token_no_keyring COMMAND ${QM_TOKEN_TEST} $<TARGET_FILE:token_tool> nokey
  OPTIONS --no-pulse --no-keyring TIMEOUT 120)
qm_add_headless_test(token_no_dbus COMMAND ${QM_TOKEN_TEST} $<TARGET_FILE:token_tool> nokey
  OPTIONS --no-pulse --no-dbus --no-x TIMEOUT 120)
qm_add_headless_test(token_locked_keyring COMMAND ${QM_TOKEN_TEST} $<TARGET_FILE:token_tool> locked
  OPTIONS --no-pulse --locked-keyring TIMEOUT 120)
qm_add_headless_test(token_unlock_prompt COMMAND ${QM_TOKEN_TEST} $<TARGET_FILE:token_tool> prompt
  OPTIONS --no-pulse --locked-keyring TIMEOUT 120)
