# The precompiled headers every target of ours reuses (ov_build_fast): ov_pch for
# libraries and roles, ov_pch_pic for the libraries of the desktop module (the same as
# position-independent code), ov_test_pch for test programs (plus GoogleTest). Each is
# compiled once; a .gch is only valid with the flags and macros it was made with, so each
# is made with OV_WARNINGS and OV_PCH_DEFINITIONS, which ov_build_fast gives every user.
if(NOT OV_PCH OR OV_FUZZ)
  return()
endif()

# The macros of Asio, fmt and spdlog as their targets hand them to their users.
set(OV_PCH_DEFINITIONS)
foreach(dep ov_asio fmt::fmt spdlog::spdlog)
  get_target_property(defs ${dep} INTERFACE_COMPILE_DEFINITIONS)
  if(defs)
    list(APPEND OV_PCH_DEFINITIONS ${defs})
  endif()
endforeach()
list(REMOVE_DUPLICATES OV_PCH_DEFINITIONS)

# What most units include; the Asio part is what the runtime's awaitables and the socket
# code pull in.
set(OV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <system_error> <thread> <utility> <variant> <vector>
  <fmt/format.h> <spdlog/logger.h>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/experimental/as_tuple.hpp>
  <asio/experimental/awaitable_operators.hpp> <asio/io_context.hpp> <asio/ip/tcp.hpp>
  <asio/ip/udp.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp>
  <asio/use_awaitable.hpp> <asio/write.hpp>)

file(WRITE ${PROJECT_BINARY_DIR}/ov_pch.cpp "// The unit that makes the precompiled header.\n")
function(ov_pch_target name)
  add_library(${name} OBJECT ${PROJECT_BINARY_DIR}/ov_pch.cpp)
  target_compile_options(${name} PRIVATE ${OV_WARNINGS})
  target_compile_definitions(${name} PRIVATE ${OV_PCH_DEFINITIONS})
  target_link_libraries(${name} PRIVATE ov_asio fmt::fmt spdlog::spdlog ${ARGN})
  target_precompile_headers(${name} PRIVATE ${OV_PCH_HEADERS})
  if(OV_CCACHE_USED)
    target_compile_options(${name} PRIVATE -fpch-preprocess)
  endif()
endfunction()

ov_pch_target(ov_pch)
ov_pch_target(ov_pch_pic)
set_target_properties(ov_pch_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(OV_TESTS)
  ov_pch_target(ov_test_pch GTest::gtest GTest::gmock)
  target_precompile_headers(ov_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()
