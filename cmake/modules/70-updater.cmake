# Updates: the minisign verifier (platform) and the updater facility (shell).
pkg_check_modules(QM_UPD_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(qm_platform PRIVATE src/platform/minisign.cpp)
target_link_libraries(qm_platform PUBLIC PkgConfig::QM_UPD_SODIUM)

qm_add_gtest(minisign_test SOURCES tests/unit/minisign_test.cpp LIBS qm_platform)
