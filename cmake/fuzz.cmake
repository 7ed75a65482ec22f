# Fuzz targets for the parsers: HTTP, settings, request paths, PROXY headers, the fields of standard HTTP. Each target is one LLVMFuzzerTestOneInput
# in tests/fuzz/<name>_fuzz.cpp with its seed corpus in tests/fuzz/corpus/<name>.
#
# - TARNWICK_FUZZ with Clang: <name>_fuzz is a libFuzzer binary with address
#   and undefined-behaviour checks; every other target of the build is
#   instrumented too, so that coverage reaches into the libraries.
# - TARNWICK_TESTS with any compiler: <name>_fuzz_replay runs the target over
#   its corpus once, as an ordinary test.

set(tw_fuzz_targets request_parser connection config request_path proxy_header standard_fields)
set(tw_fuzz_deps_request_parser tw_http)
set(tw_fuzz_deps_connection tw_http)
set(tw_fuzz_deps_config tw_process)
set(tw_fuzz_deps_request_path tw_serve)
set(tw_fuzz_deps_proxy_header tw_base)
set(tw_fuzz_deps_standard_fields tw_http)

if(TARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARNWICK_FUZZ needs Clang (libFuzzer); configure with CXX=clang++")
  endif()
  # UB findings abort like any other crash, so libFuzzer keeps the input.
  # Two checks are off. Clang 14 cannot build the function-type check into a
  # coroutine that also carries coverage counters ("Cannot represent a
  # difference across sections"). The vptr check is off as in the sanitizer
  # builds, and besides needs a pipe to read an object's type, so a process
  # out of descriptors sees every virtual call reported.
  set(tw_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize=function,vptr
      -fno-sanitize-recover=all -fno-omit-frame-pointer)

  # Every target is built with coverage feedback and the same sanitizers as
  # the fuzzers the libraries link into: those defined so far (all modules
  # and the server) one by one, those that follow (tests, replays, fuzzers)
  # through the directory's options.
  add_compile_options(-fsanitize=fuzzer-no-link ${tw_fuzz_sanitizers})
  add_link_options(${tw_fuzz_sanitizers})
  get_property(tw_fuzz_existing DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS tw_fuzz_existing)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link ${tw_fuzz_sanitizers})
    endif()
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE ${tw_fuzz_sanitizers})
    endif()
  endforeach()

  foreach(name IN LISTS tw_fuzz_targets)
    add_executable(${name}_fuzz tests/fuzz/${name}_fuzz.cpp)
    target_compile_options(${name}_fuzz PRIVATE ${tw_warnings} -fsanitize=fuzzer)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzz PRIVATE ${tw_fuzz_deps_${name}})
  endforeach()
endif()

if(TARNWICK_TESTS)
  enable_testing()
  foreach(name IN LISTS tw_fuzz_targets)
    add_executable(${name}_fuzz_replay tests/fuzz/${name}_fuzz.cpp tests/fuzz/replay_main.cpp)
    target_compile_options(${name}_fuzz_replay PRIVATE ${tw_warnings})
    target_link_libraries(${name}_fuzz_replay PRIVATE ${tw_fuzz_deps_${name}})
    add_test(NAME fuzz_replay_${name}
             COMMAND ${name}_fuzz_replay ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 120)
  endforeach()
endif()
