/*
 * Finds the host name a TLS client asks for in the first bytes it sent, without changing the
 * caller's data. PeekServerName joins the handshake bytes of the leading records, FromHello walks
 * the fixed fields to the extensions, and ServerNameInExtension takes the name out. Malformed
 * input ends in kNotTls, and a default HelloPeek is returned while the bytes are still too few.
 */
#include "platform/acme/client_hello.h"

#include <cstdint>
#include <optional>

namespace platform::acme {
namespace {

constexpr unsigned char kHandshakeRecord = 0x16;
constexpr unsigned char kClientHello = 0x01;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr unsigned char kHostName = 0;

// A bounds-checked reader over a byte string.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Skip(std::size_t n) {
    if (n > data_.size()) return false;
    data_.remove_prefix(n);
    return true;
  }
  // Reads big-endian, at most 4 bytes to fit the result: 0x01 0x02 gives 258.
  std::optional<std::uint32_t> Number(std::size_t bytes) {
    if (bytes > data_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(bytes);
    return v;
  }
  // Takes a block whose length stands in front of it in `length_bytes` bytes.
  std::optional<std::string_view> Block(std::size_t length_bytes) {
    const std::optional<std::uint32_t> n = Number(length_bytes);
    // The length is already consumed when this fails, so a caller has to give up and not read on.
    if (!n || *n > data_.size()) return std::nullopt;
    std::string_view block = data_.substr(0, *n);
    data_.remove_prefix(*n);
    return block;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

HelloPeek NotTls() { return HelloPeek{HelloPeek::State::kNotTls, {}}; }

// Reads the server name out of a whole ClientHello body.
HelloPeek FromHello(std::string_view body) {
  Reader r(body);
  // In order: version and random, session id, cipher suites, compression methods.
  if (!r.Skip(2 + 32) || !r.Block(1) || !r.Block(2) || !r.Block(1)) return NotTls();
  if (r.empty()) return HelloPeek{HelloPeek::State::kNoName, {}};  // no extensions at all
  std::optional<std::string_view> extensions = r.Block(2);
  if (!extensions) return NotTls();
  Reader e(*extensions);
  while (!e.empty()) {
    const std::optional<std::uint32_t> type = e.Number(2);
    const std::optional<std::string_view> ext = e.Block(2);
    if (!type || !ext) return NotTls();
    if (*type == kServerNameExtension) return ServerNameInExtension(*ext);
  }
  return HelloPeek{HelloPeek::State::kNoName, {}};
}

}  // namespace

HelloPeek ServerNameInExtension(std::string_view extension) {
  Reader list_reader(extension);
  std::optional<std::string_view> list = list_reader.Block(2);
  if (!list) return NotTls();
  Reader names(*list);
  while (!names.empty()) {
    const std::optional<std::uint32_t> name_type = names.Number(1);
    const std::optional<std::string_view> name = names.Block(2);
    if (!name_type || !name) return NotTls();
    // Copied into a string, because the view may point into PeekServerName's local buffer.
    if (*name_type == kHostName) return HelloPeek{HelloPeek::State::kName, std::string(*name)};
  }
  return HelloPeek{HelloPeek::State::kNoName, {}};
}

HelloPeek PeekServerName(std::string_view data) {
  // Gather the handshake bytes of the leading records until the ClientHello is whole.
  std::string handshake;
  while (true) {
    if (data.size() < 5) break;
    if (static_cast<unsigned char>(data[0]) != kHandshakeRecord || data[1] != 3) return NotTls();
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(data[3])) << 8) |
        static_cast<unsigned char>(data[4]);
    if (length == 0 || length > 16384 + 2048) return NotTls();
    // An incomplete record is left in `data`, and the answer waits for more bytes.
    if (data.size() < 5 + length) break;
    handshake.append(data.substr(5, length));
    data.remove_prefix(5 + length);
    if (handshake.size() >= 4) {
      if (static_cast<unsigned char>(handshake[0]) != kClientHello) return NotTls();
      const std::size_t hello_length =
          (static_cast<std::size_t>(static_cast<unsigned char>(handshake[1])) << 16) |
          (static_cast<std::size_t>(static_cast<unsigned char>(handshake[2])) << 8) |
          static_cast<unsigned char>(handshake[3]);
      // Checked on the announced length, so an oversized hello is turned away before it is
      // gathered. The 4 counts the type byte and the three length bytes.
      if (hello_length + 4 > kMaxHelloBytes) return NotTls();
      // A hello may span records: a body of 300 bytes needs 304, for example 200 from one record
      // and 104 from the next.
      if (handshake.size() >= hello_length + 4) {
        return FromHello(std::string_view(handshake).substr(4, hello_length));
      }
    }
  }
  // With fewer than 5 bytes the first one can still settle it: "GET" starts with 0x47, not 0x16.
  if (!data.empty() && static_cast<unsigned char>(data[0]) != kHandshakeRecord) return NotTls();
  return HelloPeek{};
}

}  // namespace platform::acme
