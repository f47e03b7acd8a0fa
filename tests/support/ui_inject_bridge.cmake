# Adds the screenshot stand-in bridge to a built page (screenshot builds only):
#   cmake -DDIST=<built page folder> -DBRIDGE=<ui_fake_bridge.js> -P ui_inject_bridge.cmake
# The script is loaded before the page's own module, so it answers the page's first requests.
foreach(v DIST BRIDGE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "ui_inject_bridge: ${v} not set")
  endif()
endforeach()
file(COPY_FILE "${BRIDGE}" "${DIST}/ui-screenshot-bridge.js")
file(READ "${DIST}/index.html" html)
string(FIND "${html}" "<script" at)
if(at LESS 0)
  message(FATAL_ERROR "ui_inject_bridge: no script in ${DIST}/index.html")
endif()
string(SUBSTRING "${html}" 0 ${at} head)
string(SUBSTRING "${html}" ${at} -1 tail)
file(WRITE "${DIST}/index.html" "${head}<script src=\"/ui-screenshot-bridge.js\"></script>\n    ${tail}")
