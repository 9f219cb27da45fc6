# Helpers for the targets every folder declares.

# kestrin_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>]
#                  [ENVIRONMENT <NAME=value>])
# One GoogleTest binary; every test case becomes a CTest test with a hard time limit.
function(kestrin_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;ENVIRONMENT" "SOURCES;LIBS" ${ARGN})
  if(NOT KESTRIN_TESTS OR KESTRIN_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  # Sources that do not exist yet are left out, so a folder being written never breaks
  # the configure step of the others.
  set(existing "")
  foreach(src ${T_SOURCES})
    if(IS_ABSOLUTE ${src})
      set(full ${src})
    else()
      set(full ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(EXISTS ${full})
      list(APPEND existing ${full})
    endif()
  endforeach()
  if(NOT existing)
    return()
  endif()
  add_executable(${name} ${existing})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT ${T_ENVIRONMENT})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${properties})
endfunction()

# kestrin_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer harness, built only with KESTRIN_FUZZ. Binaries land in <build>/fuzzers/,
# and scripts/test.sh runs each with the seed corpus fuzz/corpus/<name>/.
function(kestrin_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KESTRIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
endfunction()

# kestrin_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(kestrin_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KESTRIN_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
