#pragma once
// Internal to the controller library: the two directions of one TCP connection as two
// socket objects over duplicated descriptors. Distinct objects may be used by two tasks
// at once (Asio forbids concurrent use of one socket object), and each side can be
// dropped on its own: the write side shuts down the sending direction when dropped,
// and the connection closes when both are gone.

#include <asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <system_error>

#include "transport/frame_reader.h"

namespace ov::controller {

/// The receiving side. Its frame reader keeps bytes across cancelled reads, so a wait
/// with a time limit never loses part of a frame.
class ReadHalf {
 public:
  explicit ReadHalf(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), reader_(socket_) {}
  ReadHalf(const ReadHalf&) = delete;
  ReadHalf& operator=(const ReadHalf&) = delete;

  transport::FrameReader<asio::ip::tcp::socket>& reader() { return reader_; }

 private:
  asio::ip::tcp::socket socket_;
  transport::FrameReader<asio::ip::tcp::socket> reader_;
};

/// The sending side.
class WriteHalf {
 public:
  explicit WriteHalf(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  WriteHalf(const WriteHalf&) = delete;
  WriteHalf& operator=(const WriteHalf&) = delete;
  /// Shuts down the sending direction, so the peer reads an end of stream even while
  /// the read side lives on.
  ~WriteHalf();

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

struct StreamHalves {
  std::unique_ptr<ReadHalf> read;
  std::unique_ptr<WriteHalf> write;
};

/// Takes over a connected socket and divides it. Errors: the socket's endpoint cannot be
/// read, or its descriptor cannot be duplicated (the connection is closed then).
std::expected<StreamHalves, std::error_code> split_stream(asio::ip::tcp::socket socket);

}  // namespace ov::controller
