# Every third-party library comes from a Debian package (scripts/deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET GLOBAL libturbojpeg)

# Standalone Asio, with its non-template code compiled once (cmake/asio.cpp) instead of
# inline in every unit that includes it: separate compilation is Asio's own build mode.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(ov_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio.cpp)
target_include_directories(ov_asio SYSTEM PUBLIC ${ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc or operator new by whether libstdc++'s config was seen before
# its own; translation units that include in different orders would then free each other's
# recycled frames with the wrong function. One choice for every unit keeps them paired.
target_compile_definitions(ov_asio PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC ASIO_SEPARATE_COMPILATION)
target_link_libraries(ov_asio PUBLIC Threads::Threads)

if(OV_TESTS AND NOT OV_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(OV_BENCH AND NOT OV_FUZZ)
  find_package(benchmark REQUIRED)
endif()
