// Bytes a WebSocket client sends after its upgrade, read by a server-side
// stream set up as the RPC server sets up each of its WebSocket sessions
// (the message bound, the server role). Every message read is within the
// bound, and a text message is valid UTF-8; whatever the bytes, reading ends
// (with an error at the latest when the client's bytes run out).
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Messages larger than this are refused by the stream (the server's bound is
// c_maxRpcBodyBytes; a smaller one keeps the fuzzer's inputs small).
constexpr size_t c_fuzzMessageBytes = 4096;

bool validUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      point = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      point = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char n = static_cast<unsigned char>(text[i + k]);
      if ((n & 0xc0) != 0x80) return false;
      point = (point << 6) | (n & 0x3f);
    }
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (point < least[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
      return false;
    i += extra + 1;
  }
  return true;
}

const std::string c_upgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  beast::test::stream client(io);
  websocket::stream<beast::test::stream> server(io);
  // The server reads the upgrade and the input, then the end of the stream;
  // what it writes goes to the client, which never reads.
  client.connect(server.next_layer());
  server.next_layer().append(c_upgrade);
  server.next_layer().append(beast::string_view(reinterpret_cast<const char*>(data), size));
  server.next_layer().close_remote();
  server.read_message_max(c_fuzzMessageBytes);
  beast::error_code ec;
  server.accept(ec);
  if (ec) std::abort();  // the upgrade itself is fixed and valid
  // Each message costs at least two bytes of input, so reading ends.
  for (size_t messages = 0; messages <= size; ++messages) {
    beast::flat_buffer buffer;
    server.read(buffer, ec);
    if (ec) return 0;
    const std::string message = beast::buffers_to_string(buffer.data());
    if (message.size() > c_fuzzMessageBytes) std::abort();
    if (server.got_text() && !validUtf8(message)) std::abort();
  }
  std::abort();  // more messages than bytes
}
