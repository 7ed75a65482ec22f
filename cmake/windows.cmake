# The Windows build (cross-compiled with cmake/mingw-w64-x86_64.cmake):
# Windows 10 and later, one statically linked tarnwick.exe that imports
# system DLLs only, and its tests run under wine.

# The libraries are Debian's packages of the build machine: Asio and
# RapidJSON are headers only, GoogleTest is built from its sources. The
# headers are reached through a folder of links, since /usr/include itself
# holds glibc's headers, which would shadow MinGW's.
set(tw_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(REMOVE_RECURSE ${tw_host_headers})
file(MAKE_DIRECTORY ${tw_host_headers})
function(tw_link_host_header name what package)
  if(NOT EXISTS /usr/include/${name})
    message(FATAL_ERROR "${what} not found (no /usr/include/${name}): install the Debian package "
                        "${package}, for example with: sudo apt-get install ${package}")
  endif()
  file(CREATE_LINK /usr/include/${name} ${tw_host_headers}/${name} SYMBOLIC)
endfunction()
tw_link_host_header(asio "Asio" libasio-dev)
tw_link_host_header(asio.hpp "Asio" libasio-dev)
tw_link_host_header(rapidjson "RapidJSON" rapidjson-dev)

# Windows 10 is the oldest system served: without the version, Asio assumes
# Windows 7 and says so. The rest keeps <windows.h> from defining min and
# max and most of the interfaces nobody here uses, and makes every call that
# takes text the UTF-16 one.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE
                        _UNICODE)
# One executable: without -static it would need libwinpthread-1.dll beside it.
add_link_options(-static)

if(TARNWICK_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources not found (no /usr/src/googletest): install the "
                        "Debian package googletest, for example with: "
                        "sudo apt-get install googletest")
  endif()
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

  find_program(TW_WINE NAMES wine64 wine HINTS /usr/lib/wine)
  find_program(TW_WINESERVER NAMES wineserver64 wineserver HINTS /usr/lib/wine)
  if(NOT TW_WINE OR NOT TW_WINESERVER)
    message(FATAL_ERROR "wine not found: install the Debian package wine64, for example with: "
                        "sudo apt-get install wine64 (or configure with -DTARNWICK_TESTS=OFF)")
  endif()
  set(TW_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wine_run.sh.in ${PROJECT_BINARY_DIR}/wine_run.sh
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE
                 @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine_run.sh)
endif()

# Adds a unit test that runs under wine. Each executable is one test, not one
# per case: a wine process takes a tenth of a second to start, and
# GoogleTest's own report names the case that failed.
function(tw_windows_unit_test name)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
endfunction()

# The prefix's server and services are started before the first test and
# stopped after the last.
function(tw_windows_test_fixtures)
  add_test(NAME wine_start COMMAND ${PROJECT_BINARY_DIR}/wine_run.sh --start)
  add_test(NAME wine_stop COMMAND ${PROJECT_BINARY_DIR}/wine_run.sh --stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
endfunction()
