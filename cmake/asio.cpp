// Asio's non-template code, compiled once for every target that links ov_asio
// (ASIO_SEPARATE_COMPILATION).
#include <asio/impl/src.hpp>
