# The page: built with npm (Vite) into the build tree, tested with Vitest.
# The shell embeds ${QM_UI_DIST_DIR} when the target qm_ui_dist exists.

set(QM_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)

if(NOT QM_BUILD_UI)
  message(STATUS "ui: QM_BUILD_UI is off; the page is not built")
  return()
endif()

# scripts/bootstrap puts the Node.js that builds the page (the system's or its own) in
# build/node/bin; looked up at each configure, as the bootstrap may have chosen another since.
unset(QM_NPM CACHE)
unset(QM_NPX CACHE)
find_program(QM_NPM npm HINTS ${QM_NODE_BIN} NO_CACHE)
find_program(QM_NPX npx HINTS ${QM_NODE_BIN} NO_CACHE)
if(NOT QM_NPM OR NOT QM_NPX)
  message(WARNING "ui: npm not found; the page is not built (run scripts/bootstrap)")
  return()
endif()
if(NOT EXISTS ${QM_UI_SOURCE_DIR}/node_modules/.package-lock.json)
  message(WARNING "ui: ui/node_modules is missing; the page is not built (run scripts/bootstrap)")
  return()
endif()

set(QM_UI_DIST_DIR ${CMAKE_BINARY_DIR}/ui-dist)

file(GLOB_RECURSE QM_UI_INPUTS CONFIGURE_DEPENDS
  ${QM_UI_SOURCE_DIR}/src/*
  ${QM_UI_SOURCE_DIR}/public/*)
list(APPEND QM_UI_INPUTS
  ${QM_UI_SOURCE_DIR}/index.html
  ${QM_UI_SOURCE_DIR}/package.json
  ${QM_UI_SOURCE_DIR}/package-lock.json
  ${QM_UI_SOURCE_DIR}/tsconfig.json
  ${QM_UI_SOURCE_DIR}/vite.config.ts)

# A screenshot build (scripts/screenshots) adds the stand-in bridge that walks the
# page into the states to be shown; never on in a build that is shipped.
option(QM_UI_SCREENSHOT_BRIDGE "Add the screenshot stand-in bridge to the page (tests only)" OFF)
set(QM_UI_EXTRA_STEP)
if(QM_UI_SCREENSHOT_BRIDGE)
  set(QM_UI_BRIDGE_JS ${CMAKE_SOURCE_DIR}/tests/support/ui_fake_bridge.js)
  list(APPEND QM_UI_INPUTS ${QM_UI_BRIDGE_JS} ${CMAKE_SOURCE_DIR}/tests/support/ui_fake_bridge_protocol.js
       ${CMAKE_SOURCE_DIR}/tests/support/ui_inject_bridge.cmake)
  set(QM_UI_EXTRA_STEP COMMAND ${CMAKE_COMMAND} -DDIST=${QM_UI_DIST_DIR} -DBRIDGE=${QM_UI_BRIDGE_JS}
      -P ${CMAKE_SOURCE_DIR}/tests/support/ui_inject_bridge.cmake)
endif()

# The build's own inputs: rewritten only when they change, so that switching the option builds
# the page again.
set(QM_UI_OPTIONS_STAMP ${CMAKE_BINARY_DIR}/ui-build-options.txt)
file(CONFIGURE OUTPUT ${QM_UI_OPTIONS_STAMP}
  CONTENT "screenshot_bridge=${QM_UI_SCREENSHOT_BRIDGE}\n")
list(APPEND QM_UI_INPUTS ${QM_UI_OPTIONS_STAMP})

add_custom_command(
  OUTPUT ${QM_UI_DIST_DIR}/index.html
  COMMAND ${QM_NPM} run --silent build -- --outDir ${QM_UI_DIST_DIR} --emptyOutDir
  ${QM_UI_EXTRA_STEP}
  WORKING_DIRECTORY ${QM_UI_SOURCE_DIR}
  DEPENDS ${QM_UI_INPUTS}
  COMMENT "Building the page (vite)"
  VERBATIM)
add_custom_target(qm_ui_dist ALL DEPENDS ${QM_UI_DIST_DIR}/index.html)

add_test(NAME ui_vitest COMMAND ${QM_NPX} vitest run WORKING_DIRECTORY ${QM_UI_SOURCE_DIR})
set_tests_properties(ui_vitest PROPERTIES LABELS page TIMEOUT 300)

# The built page in the shell's own window at its narrowest widths, with a long word in every
# slot of outside text: no element may reach past the window's edge (screenshots land in
# ui-fit/). The page is the one that ships, served with the screenshot stand-in bridge.
set(QM_UI_FIT_STATES long-signin long-recorder long-usage long-settings settings-failed
    settings-loading settings-form)
list(TRANSFORM QM_UI_FIT_STATES PREPEND --scenario= OUTPUT_VARIABLE QM_UI_FIT_ARGS)
qm_add_headless_test(ui_window_fit
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/support/ui_window_screenshot.py
          --program $<TARGET_FILE:quillmote_shell_test_app> --page ${QM_UI_DIST_DIR}
          --out ${CMAKE_BINARY_DIR}/ui-fit --check-fit --size=380x640 --size=460x640
          ${QM_UI_FIT_ARGS}
  OPTIONS --no-pulse
  TIMEOUT 240)
set_tests_properties(ui_window_fit PROPERTIES LABELS "page;integration")
