# Qt 6 Widgets for the windows and menus of the desktop programs, and their GUI tests.
# Imported Qt targets are seen only in the folder that finds them: each includes this.

if(KESTRIN_TESTS)
  find_package(Qt6 6.2 REQUIRED COMPONENTS Widgets Test)
else()
  find_package(Qt6 6.2 REQUIRED COMPONENTS Widgets)
endif()

# kestrin_add_gui_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
# A Qt Test program run on the offscreen platform (no display needed), as one CTest
# test with a hard time limit.
function(kestrin_add_gui_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT KESTRIN_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QPA_OFFSCREEN_NO_GLX=1")
endfunction()
