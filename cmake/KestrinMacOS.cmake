# The oldest macOS release the programs run on: the deployment target of the build,
# the LSMinimumSystemVersion of the application bundles and the release the installer
# package insists on. Included before project() (ignored on other systems), and by
# packaging/write_layout.cmake. packaging/macos/build-pkg.sh --min-macos overrides it.
set(KESTRIN_MACOS_MIN_DEFAULT "11.0")
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  set(CMAKE_OSX_DEPLOYMENT_TARGET "${KESTRIN_MACOS_MIN_DEFAULT}" CACHE STRING "Oldest macOS release the programs run on")
endif()
