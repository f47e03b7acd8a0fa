# Adds the screenshot stand-in bridge to a built page (screenshot builds only):
#   cmake -DDIST=<built page folder> -DBRIDGE=<ui_fake_bridge.js> -P ui_inject_bridge.cmake
# The stand-in is the fake-bridge protocol beside BRIDGE (ui_fake_bridge_protocol.js) followed
# by BRIDGE, in one script loaded before the page's own module, so that it answers the page's
# first requests.
foreach(v DIST BRIDGE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "ui_inject_bridge: ${v} not set")
  endif()
endforeach()
get_filename_component(support "${BRIDGE}" DIRECTORY)
file(READ "${support}/ui_fake_bridge_protocol.js" protocol)
file(READ "${BRIDGE}" driver)
file(WRITE "${DIST}/ui-screenshot-bridge.js" "${protocol}${driver}")
file(READ "${DIST}/index.html" html)
string(FIND "${html}" "<script" at)
if(at LESS 0)
  message(FATAL_ERROR "ui_inject_bridge: no script in ${DIST}/index.html")
endif()
string(SUBSTRING "${html}" 0 ${at} head)
string(SUBSTRING "${html}" ${at} -1 tail)
file(WRITE "${DIST}/index.html" "${head}<script src=\"/ui-screenshot-bridge.js\"></script>\n    ${tail}")
