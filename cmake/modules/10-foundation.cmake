# Platform building blocks (URL, semantic versions, wildcards, Base64) and the build-time
# application context.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

target_sources(qm_platform PRIVATE
  src/platform/url.cpp
  src/platform/semver.cpp
  src/platform/wildcard.cpp
  src/platform/base64.cpp
  src/platform/linux/idna_icu.cpp)
target_link_libraries(qm_platform PUBLIC PkgConfig::ICU_UC)

target_sources(qm_config PRIVATE
  config/app_context.cpp
  config/access_control.cpp
  config/linux/context_thread_pthread.cpp)

foreach(t config url semver)
  qm_add_gtest(test_${t} SOURCES tests/unit/${t}_test.cpp LIBS qm_config qm_platform)
endforeach()
# The URL parser beside the URL Standard's reference parser (npm, tests/fuzz/url-oracle).
unset(QM_NODE CACHE)
find_program(QM_NODE node HINTS ${QM_NODE_BIN} NO_CACHE)
qm_add_gtest(test_url_differential SOURCES tests/fuzz/url_differential_test.cpp LIBS qm_platform)
target_compile_definitions(test_url_differential PRIVATE QM_NODE="$<$<BOOL:${QM_NODE}>:${QM_NODE}>")
foreach(t base64 wildcard posix_files)
  qm_add_gtest(test_${t} SOURCES tests/unit/${t}_test.cpp LIBS qm_platform)
endforeach()

qm_add_bench(bench_url SOURCES bench/bench_url.cpp LIBS qm_platform)

# The deployment values must have the form the program relies on; a release that sets them
# wrongly should fail here, not at the user's first update check.
if(NOT QM_API_BASE_URL MATCHES "^https://[^/?#@:]+(:[0-9]+)?$")
  message(FATAL_ERROR "QM_API_BASE_URL must be an https address of scheme and host only, no trailing slash: ${QM_API_BASE_URL}")
endif()
if(NOT QM_UPDATE_ENDPOINT MATCHES "^https://[^/?#@]+/latest/updater-{{target}}\\.json$")
  message(FATAL_ERROR "QM_UPDATE_ENDPOINT must be https://HOST/latest/updater-{{target}}.json: ${QM_UPDATE_ENDPOINT}")
endif()
string(LENGTH "${QM_UPDATE_PUBKEY}" _qm_key_length)
if(NOT _qm_key_length EQUAL 152 OR NOT QM_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "QM_UPDATE_PUBKEY must be the 152-character Base64 text of a minisign public-key file")
endif()
