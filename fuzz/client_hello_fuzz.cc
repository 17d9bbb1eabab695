// Peeks at arbitrary first bytes of a TLS connection, as the HTTPS server does before every
// handshake: whatever a client sends, the peek reads only inside what it was given, and once it
// has decided, more bytes after the hello do not change its answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/acme/client_hello.h"

using platform::acme::HelloPeek;
using platform::acme::PeekServerName;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that a read past its end is seen.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const HelloPeek peek = PeekServerName(bytes);
  if (peek.state != HelloPeek::State::kName && !peek.name.empty()) {
    std::fprintf(stderr, "client_hello_fuzz: a name without the state that carries one\n");
    std::abort();
  }
  if (peek.state == HelloPeek::State::kName || peek.state == HelloPeek::State::kNoName) {
    const HelloPeek longer = PeekServerName(bytes + std::string(16, '\x16'));
    if (longer.state != peek.state || longer.name != peek.name) {
      std::fprintf(stderr, "client_hello_fuzz: bytes after a whole hello changed the answer\n");
      std::abort();
    }
  }
  return 0;
}
