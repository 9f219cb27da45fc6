# How the programs are linked. The agent and corvelle_client run on every Mac of a
# fleet, the client once per transfer: with third-party code linked in, the dynamic
# loader has almost nothing to look up or relocate at start, no program needs a
# library that the target machine lacks, and the linker keeps only the code that is
# used.
#
# Included after the find_package calls; kestrin_finish_link_choices() runs after
# every folder is added.
#
# KESTRIN_STATIC_DEPS (on, except in sanitizer and fuzz builds, whose runtimes want the
# shared libraries): OpenSSL, RE2 (with what it needs, abseil on newer versions) and,
# except on macOS where the system has it, zlib come from their static archives; a
# missing archive stops the configure step and names the library. Executables that
# link no other shared library that may use the C++ runtime (Qt, Google Benchmark)
# also get the C++ runtime linked in, except on macOS where libc++ is part of the
# system. libarchive is linked statically too: the agent reads collection archives
# with it and the receiver reads ZIP uploads. With -DKESTRIN_STATIC_DEPS=OFF
# everything is linked against the shared libraries found.
#
# On macOS the static archives come from packaging/macos/build-pkg.sh, which builds
# OpenSSL, abseil, RE2 and a libarchive with only what the agent and the receiver
# read (ZIP, Deflate) for the package's oldest macOS, and checks with otool that the programs
# need system libraries only. libcrypto still loads its legacy provider (single-DES
# keys) as a module; the package ships it and corvelle_client looks for it there
# (corvelle/client/openssl_modules.h).

if(KESTRIN_SANITIZE OR KESTRIN_TSAN OR KESTRIN_FUZZ)
  set(kestrin_instrumented ON)
else()
  set(kestrin_instrumented OFF)
endif()
if(kestrin_instrumented)
  set(kestrin_static_default OFF)
else()
  set(kestrin_static_default ON)
endif()
option(KESTRIN_STATIC_DEPS "Link OpenSSL, RE2, zlib and the C++ runtime statically" ${kestrin_static_default})

# Unused functions and data are dropped at link time.
if(NOT kestrin_instrumented)
  add_compile_options(-ffunction-sections -fdata-sections)
  if(APPLE)
    add_link_options(-Wl,-dead_strip)
  else()
    add_link_options(-Wl,--gc-sections)
  endif()
endif()

# The static archive `file` (for example libcrypto.a), looked for first beside the
# shared library that was found (`near`), then on the usual paths.
function(kestrin_find_archive out file near)
  set(hints "")
  foreach(path ${near})
    get_filename_component(dir "${path}" DIRECTORY)
    list(APPEND hints "${dir}")
  endforeach()
  string(MAKE_C_IDENTIFIER "KESTRIN_ARCHIVE_${file}" var)
  find_library(${var} NAMES "${file}" HINTS ${hints})
  if(NOT ${var})
    message(FATAL_ERROR "KESTRIN_STATIC_DEPS: no static archive ${file} found (looked beside ${near} and on the "
      "usual paths). Install or build the library with its static archive, or configure with "
      "-DKESTRIN_STATIC_DEPS=OFF to link the shared libraries.")
  endif()
  set(${out} "${${var}}" PARENT_SCOPE)
endfunction()

# Points the imported library `target` (found by a find module) at `archive`.
function(kestrin_use_archive target archive)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive}")
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(config ${configs})
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} "${archive}")
    endforeach()
  endif()
endfunction()

if(KESTRIN_STATIC_DEPS)
  kestrin_find_archive(crypto_archive libcrypto.a "${OPENSSL_CRYPTO_LIBRARY}")
  kestrin_find_archive(ssl_archive libssl.a "${OPENSSL_SSL_LIBRARY}")
  kestrin_use_archive(OpenSSL::Crypto "${crypto_archive}")
  kestrin_use_archive(OpenSSL::SSL "${ssl_archive}")
  # libcrypto loads its provider modules with dlopen and takes locks.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads)

  if(NOT APPLE)
    kestrin_find_archive(zlib_archive libz.a "${ZLIB_LIBRARIES}")
    kestrin_use_archive(ZLIB::ZLIB "${zlib_archive}")
  endif()

  # RE2 comes through pkg-config: its static link line names the libraries it needs.
  set(re2_archives "")
  foreach(lib ${RE2_STATIC_LIBRARIES})
    if(lib MATCHES "^(pthread|m|dl|rt|c|c\\+\\+|stdc\\+\\+)$")
      list(APPEND re2_archives ${lib})
      continue()
    endif()
    set(near "")
    foreach(dir ${RE2_STATIC_LIBRARY_DIRS} ${RE2_LIBRARY_DIRS})
      list(APPEND near "${dir}/lib${lib}.a")
    endforeach()
    kestrin_find_archive(archive "lib${lib}.a" "${near}")
    list(APPEND re2_archives "${archive}")
  endforeach()
  # The flags of its static link line come along (-pthread; frameworks on macOS).
  set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${re2_archives};Threads::Threads"
    INTERFACE_LINK_OPTIONS "${RE2_STATIC_LDFLAGS_OTHER}")

  # libarchive, with what its static link line names (Libs.private of its pkg-config
  # file) as static archives, so that only the parts the ZIP code uses come along.
  # Linked shared, Debian's libarchive brings libxml2 and ICU into every process that
  # reads a collection archive: about 3 MB of resident memory in the agent. Elsewhere
  # than on macOS (where the system libraries it names are always there), a library
  # without a static archive is left out: the ZIP code needs none of those (ACL, LZ4),
  # and a new use that did would fail to link, naming the symbol.
  kestrin_find_archive(libarchive_archive libarchive.a "${LibArchive_LIBRARIES}")
  kestrin_use_archive(LibArchive::LibArchive "${libarchive_archive}")
  pkg_check_modules(LIBARCHIVE_PC QUIET libarchive)
  set(libarchive_needs "")
  foreach(lib ${LIBARCHIVE_PC_STATIC_LIBRARIES})
    if(lib STREQUAL "archive")
      continue()
    elseif(lib STREQUAL "z")
      list(APPEND libarchive_needs ZLIB::ZLIB)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "KESTRIN_ARCHIVE_lib${lib}.a" var)
    find_library(${var} NAMES "lib${lib}.a" HINTS ${LIBARCHIVE_PC_STATIC_LIBRARY_DIRS})
    if(${var})
      list(APPEND libarchive_needs "${${var}}")
    elseif(APPLE)
      list(APPEND libarchive_needs "${lib}")
    endif()
  endforeach()
  set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${libarchive_needs})
  set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_OPTIONS ${LIBARCHIVE_PC_STATIC_LDFLAGS_OTHER})
endif()

# True in `out` when linking `item` brings in a shared library that may use the shared
# C++ runtime (a shared libarchive does, through ICU), beside which a second runtime linked into
# the program would not be safe.
set(kestrin_c_libraries OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB Threads::Threads)
function(kestrin_links_shared_cxx out item)
  set(queue ${item})
  set(seen "")
  while(queue)
    list(POP_FRONT queue t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen OR t MATCHES "^\\$<" OR t MATCHES "^-" OR t IN_LIST kestrin_c_libraries)
      continue()
    endif()
    list(APPEND seen ${t})
    if(NOT TARGET ${t})
      # A file or a plain library name: archives and system libraries are fine.
      if(t MATCHES "\\.(so|dylib)(\\.[0-9.]+)?$")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
      continue()
    endif()
    get_target_property(alias ${t} ALIASED_TARGET)
    if(alias)
      list(APPEND queue ${alias})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(imported AND type STREQUAL "UNKNOWN_LIBRARY")
      # A library found by a find module: shared unless it points at an archive.
      get_target_property(location ${t} IMPORTED_LOCATION)
      if(NOT location MATCHES "\\.a$")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    elseif(type STREQUAL "SHARED_LIBRARY")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      if(imported AND property STREQUAL "LINK_LIBRARIES")
        continue()
      endif()
      get_target_property(libs ${t} ${property})
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(kestrin_executables_below out dir)
  set(result "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND result ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kestrin_executables_below(below ${sub})
    list(APPEND result ${below})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(kestrin_finish_link_choices)
  if(NOT KESTRIN_STATIC_DEPS OR APPLE)
    return()
  endif()
  kestrin_executables_below(programs ${CMAKE_SOURCE_DIR})
  foreach(program ${programs})
    kestrin_links_shared_cxx(shared ${program})
    if(NOT shared)
      target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
  endforeach()
endfunction()
