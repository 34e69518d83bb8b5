# Project-wide build settings and the helpers every library and test uses.

set(OV_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 flags Asio's coroutine frame allocator (its own operator new/delete pair) as
  # mismatched once inlining sees both ends; the pair is matched, the warning is false.
  list(APPEND OV_WARNINGS -Wno-mismatched-new-delete)
  if(OV_SANITIZE)
    # The sanitizers' instrumentation makes g++'s flow analysis report libstdc++ internals
    # (std::function inside std::regex) as maybe-uninitialized; the plain build keeps it.
    list(APPEND OV_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()
if(OV_WERROR)
  list(APPEND OV_WARNINGS -Werror)
endif()

if(OV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(OV_FUZZ)
  # libstdc++ 12 hides std::expected unless __cpp_concepts says C++20 concepts are complete.
  # clang 16 has everything <expected> needs (conditionally trivial special members) but
  # still reports the older value, so the fuzz build states it.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ov_expose_headers(<target> <folder> <prefix>)
# Makes the headers of <folder> includable as "<prefix>/file.h" by <target> and by whatever
# links it, and nothing else: each target's include folder holds one link to its own
# sources, so including a library that is not among a target's dependencies fails to
# compile instead of quietly working.
function(ov_expose_headers target folder prefix)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  if(NOT IS_SYMLINK ${root}/${prefix})
    file(CREATE_LINK ${folder} ${root}/${prefix} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# ov_library(<name> SOURCES ... [DEPS ...])
# A static library ov_<name> from libs/<name>; code that links it includes its headers as
# "<name>/file.h".
function(ov_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ov_${name} STATIC ${ARG_SOURCES})
  ov_expose_headers(ov_${name} ${PROJECT_SOURCE_DIR}/libs/${name} ${name})
  target_compile_options(ov_${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(ov_${name} PUBLIC ${ARG_DEPS})
endfunction()

# ov_test(<name> SOURCES ... [DEPS ...])
# One GoogleTest executable registered with CTest, one test per case.
function(ov_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT OV_TESTS OR OV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# ov_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer harness, built only with OV_FUZZ.
function(ov_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# ov_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program, built with OV_BENCH.
function(ov_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# ov_app_library(<name> SOURCES ... [DEPS ...])
# A role's code as a static library ov_<name> from apps/<name>; included as "<name>/file.h".
function(ov_app_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ov_${name} STATIC ${ARG_SOURCES})
  ov_expose_headers(ov_${name} ${PROJECT_SOURCE_DIR}/apps/${name} ${name})
  target_compile_options(ov_${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(ov_${name} PUBLIC ${ARG_DEPS})
endfunction()
