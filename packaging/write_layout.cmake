# Writes the package layout as shell variables, for scripts that run before (or
# without) a configured build:
#   cmake [-DCMAKE_INSTALL_PREFIX=/usr/local] [-DCMAKE_OSX_DEPLOYMENT_TARGET=11.0] \
#         -DOUT=<file> -P packaging/write_layout.cmake
# packaging/CMakeLists.txt writes the same file into the build tree.
if(NOT OUT)
  message(FATAL_ERROR "write_layout.cmake: give the output file with -DOUT=<file>")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/KestrinMacOS.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Layout.cmake)
string(REPLACE ";" " " KESTRIN_PROGRAMS_WORDS "${KESTRIN_PROGRAMS}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrin_layout.sh.in ${OUT} @ONLY)
