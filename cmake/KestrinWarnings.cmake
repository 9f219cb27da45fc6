# Warning and sanitizer flags shared by every target.
add_compile_options(-Wall -Wextra)

if(KESTRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTRIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KESTRIN_FUZZ)
  # Any clang (AppleClang too) whose runtime has libFuzzer; Xcode's clang has none.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
  ]] KESTRIN_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT KESTRIN_HAVE_LIBFUZZER)
    message(FATAL_ERROR "KESTRIN_FUZZ needs a clang with libFuzzer (for example "
      "-DCMAKE_CXX_COMPILER=clang++-14, or Homebrew's llvm on macOS)")
  endif()
  # Libraries get coverage instrumentation; the fuzzer main is linked only into the harnesses.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Checks the lock annotations (GUARDED_BY, REQUIRES, ... in common/thread_annotations.h).
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
