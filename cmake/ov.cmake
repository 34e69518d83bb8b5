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
  # The executable exports what it holds to the desktop module, and so interposes its checked
  # copies of libstdc++'s inline code on the system libraries that carry the same code:
  # JavaScriptCore, built without RTTI, would release its shared_ptr blocks through our
  # copy, whose vptr check cannot know its objects and ends the program. Inline functions
  # stay private to each binary (their static data is still shared).
  add_compile_options(-fvisibility-inlines-hidden)
endif()

if(OV_FUZZ)
  # libstdc++ 12 hides std::expected unless __cpp_concepts says C++20 concepts are complete.
  # clang 16 has everything <expected> needs (conditionally trivial special members) but
  # still reports the older value, so the fuzz build states it.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Asio 1.22 looks for clang's coroutines only under their pre-C++20 name; clang 16 has the
  # standard ones (which Asio finds by itself for the library side, <coroutine>).
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

# Build speed. Most of the build is Asio's coroutine machinery compiled under the
# sanitizers: unity batches compile each target's shared templates once per batch instead
# of once per source, the precompiled headers parse the common headers once, and ccache
# keeps what was compiled before. None changes what goes into the programs.
option(OV_PCH "Precompile the standard library, fmt, spdlog, Asio and GoogleTest headers" ON)
option(OV_UNITY "Compile each target's sources in batches (unity build)" ON)
set(OV_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

if(OV_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source but the first is an included file, for which g++ warns when a
  # coroutine frame holds a type of the source's own anonymous namespace; each source still
  # has its own, so the warning says nothing there.
  list(APPEND OV_WARNINGS -Wno-subobject-linkage)
endif()

# ccache, when installed and no launcher was chosen. Precompiled headers need the two
# sloppiness settings (ccache cannot see the macros and time stamps inside a .gch) and
# -fpch-preprocess for its preprocessor mode; the cache itself stays where ccache keeps it
# by default (${XDG_CACHE_HOME:-$HOME/.cache}/ccache, or CCACHE_DIR).
if(NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  find_program(OV_CCACHE ccache)
  if(OV_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${OV_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${OV_CCACHE})
  endif()
endif()
set(OV_CCACHE_USED OFF)
foreach(lang C CXX)
  list(GET CMAKE_${lang}_COMPILER_LAUNCHER 0 launcher)
  if(launcher MATCHES "ccache$")
    set(OV_CCACHE_USED ON)
    find_program(OV_ENV env REQUIRED)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${OV_ENV}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

# ov_build_fast(<target> <pch>): unity batches and the shared precompiled header <pch>
# (ov_pch or ov_test_pch, cmake/pch.cmake) for one of our targets.
function(ov_build_fast target pch)
  if(OV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OV_UNITY_BATCH})
  endif()
  if(OV_PCH AND NOT OV_FUZZ)
    target_precompile_headers(${target} REUSE_FROM ${pch})
    # A reused header must see the same macros as when it was made; and since it brings Asio
    # into every unit, every unit needs Asio's compiled part.
    target_compile_definitions(${target} PRIVATE ${OV_PCH_DEFINITIONS})
    target_link_libraries(${target} PRIVATE ov_asio)
    if(OV_CCACHE_USED)
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
  endif()
endfunction()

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
  ov_build_fast(ov_${name} ov_pch)
endfunction()

# ov_test(<name> SOURCES ... [DEPS ...] [TEST_PROPERTIES <prop> <value> ...])
# One GoogleTest executable registered with CTest, one test per case; TEST_PROPERTIES are
# given to every case.
function(ov_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TEST_PROPERTIES" ${ARGN})
  if(NOT OV_TESTS OR OV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_TEST_PROPERTIES})
  ov_build_fast(${name} ov_test_pch)
  ov_note_test_sources(${ARG_SOURCES})
endfunction()

# Every *_test.cpp belongs to some ov_test target: ov_check_tests_listed() (called once the
# whole tree is read) fails the configure step for a test file that nothing builds, which
# would otherwise never run without anyone noticing.
function(ov_note_test_sources)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY OV_TEST_SOURCES ${path})
  endforeach()
endfunction()

function(ov_check_tests_listed)
  file(GLOB_RECURSE found LIST_DIRECTORIES false
       ${PROJECT_SOURCE_DIR}/libs/*_test.cpp ${PROJECT_SOURCE_DIR}/apps/*_test.cpp
       ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
  # The fixtures in tests/support are no tests (host_under_test.cpp).
  list(FILTER found EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/support/")
  get_property(listed GLOBAL PROPERTY OV_TEST_SOURCES)
  set(missing)
  foreach(path IN LISTS found)
    if(NOT path IN_LIST listed)
      file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${path})
      list(APPEND missing ${shown})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " shown)
    message(FATAL_ERROR "test files that no ov_test target builds:\n  ${shown}")
  endif()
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
  ov_build_fast(ov_${name} ov_pch)
endfunction()
