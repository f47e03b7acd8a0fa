# Installation: the program, its manual page, its desktop entry (application-menu entry and
# link handler in one file) and its icons in the hicolor theme, for `make install` (cmake --install) and
# `make package` (a Debian package through CPack).
include(GNUInstallDirs)
set(QM_APP_ID dev.quillmote.desktop)

# The files are made by the program's own code: the entry by the function its link
# registration uses, the icons from the window icon's disc.
pkg_check_modules(QM_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(qm_install_files packaging/install_files.cpp)
target_link_libraries(qm_install_files PRIVATE qm_shell qm_config PkgConfig::QM_PIXBUF qm_options)

set(QM_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(QM_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(QM_ICONS ${QM_ICON_DIR}/scalable/apps/${QM_APP_ID}.svg)
foreach(s ${QM_ICON_SIZES})
  list(APPEND QM_ICONS ${QM_ICON_DIR}/${s}x${s}/apps/${QM_APP_ID}.png)
endforeach()
find_program(QM_GZIP gzip REQUIRED)
set(QM_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
set(QM_MANPAGE_GZ ${CMAKE_BINARY_DIR}/packaging/quillmote.1.gz)
set(QM_VERSION ${PROJECT_VERSION})
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
configure_file(packaging/quillmote.1 ${CMAKE_BINARY_DIR}/packaging/quillmote.1 @ONLY)
add_custom_command(OUTPUT ${QM_ICONS}
  COMMAND qm_install_files icons ${QM_ICON_DIR}
  DEPENDS qm_install_files
  COMMENT "Drawing the icons" VERBATIM)
add_custom_command(OUTPUT ${QM_CHANGELOG_GZ}
  COMMAND ${QM_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${QM_CHANGELOG_GZ}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_command(OUTPUT ${QM_MANPAGE_GZ}
  COMMAND ${QM_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/packaging/quillmote.1 > ${QM_MANPAGE_GZ}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/quillmote.1 VERBATIM)
add_custom_target(qm_install_data ALL DEPENDS ${QM_ICONS} ${QM_CHANGELOG_GZ} ${QM_MANPAGE_GZ})

install(TARGETS quillmote RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install also drops the compilers' notes, as Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillmote\"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"could not strip the program's notes\")
    endif()
  endif()")
install(FILES ${QM_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QM_ICON_DIR}/scalable/apps/${QM_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(s ${QM_ICON_SIZES})
  install(FILES ${QM_ICON_DIR}/${s}x${s}/apps/${QM_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${s}x${s}/apps)
endforeach()
# The entry names the installed program by its full path, which is known only when installing
# (cmake --install --prefix, cpack): it is made then, and installed like the other files.
set(QM_ENTRY_DIR ${CMAKE_BINARY_DIR}/install-entry)
install(CODE "
  file(MAKE_DIRECTORY \"${QM_ENTRY_DIR}\")
  execute_process(COMMAND \"$<TARGET_FILE:qm_install_files>\" desktop-entry
                          \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillmote\"
                          \"${QM_ENTRY_DIR}/${QM_APP_ID}.desktop\"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"could not make the desktop entry\")
  endif()")
install(FILES ${QM_ENTRY_DIR}/${QM_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/copyright ${QM_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmote)

# make package: quillmote_VERSION_ARCH.deb in the build folder. Its library dependencies come
# from dpkg-shlibdeps; xdg-mime (xdg-utils) registers the link scheme at start.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmote)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quillmote)
set(CPACK_PACKAGE_CONTACT "Quillmote <packages@quillmote.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray dictation: record with a hotkey, paste the text")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A system-wide hotkey records the microphone; the recording goes to the\n\
Quillmote transcription service and the text lands on the clipboard and in\n\
the focused field. Needs an X11 desktop.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

# Checks of the make targets: install and uninstall into a temporary prefix, the package,
# make demo beside a running instance, and the repository's formatting.
qm_add_headless_test(install_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/install_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_test PROPERTIES RESOURCE_LOCK qm_install_manifest)
# The package as make package builds it (in a folder of its own), checked by lintian.
add_test(NAME package_lintian_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/package_lintian_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package_lintian_test PROPERTIES LABELS integration TIMEOUT 600 SKIP_RETURN_CODE 77
  RESOURCE_LOCK qm_install_manifest)
qm_add_headless_test(demo_beside_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/demo_beside_test.sh ${CMAKE_BINARY_DIR})
add_test(NAME format_check COMMAND ${CMAKE_SOURCE_DIR}/scripts/format --check)
set_tests_properties(format_check PROPERTIES LABELS format TIMEOUT 120)
