# Status model and tray, hotkeys, sign-in links, second launch and the setup hook.
set(QM_DESKTOP_DIR ${CMAKE_SOURCE_DIR})

# Adds each listed file that exists (others land later) to the target.
function(qm_desktop_sources target)
  foreach(f ${ARGN})
    if(EXISTS ${QM_DESKTOP_DIR}/${f})
      target_sources(${target} PRIVATE ${QM_DESKTOP_DIR}/${f})
    endif()
  endforeach()
endfunction()

qm_desktop_sources(qm_core
  src/lib/status.cpp
  src/lib/recording.cpp
  src/lib/hotkey_listener.cpp
  src/lib/deep_links.cpp
  src/lib/setup.cpp)

qm_add_gtest(status_test SOURCES tests/unit/status_test.cpp LIBS qm_test_runtime)
