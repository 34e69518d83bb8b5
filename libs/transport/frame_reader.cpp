#include "transport/frame_reader.h"

namespace ov::transport {

// The one instantiation every TCP link uses; see the declaration in the header.
template class FrameReader<asio::ip::tcp::socket>;

}  // namespace ov::transport
