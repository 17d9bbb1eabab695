#pragma once

#include <string>
#include <string_view>

namespace platform::acme {

// What the first bytes of a TLS connection say about the name the client asks for.
struct HelloPeek {
  enum class State {
    kNeedMore,  // the ClientHello is not complete yet: read more and look again
    kNoName,    // a complete ClientHello without a server name
    kName,      // a complete ClientHello naming `name`
    kNotTls,    // not a TLS ClientHello at all
  };
  State state = State::kNeedMore;
  std::string name;
};

// The most bytes a ClientHello is read for; beyond that the peek gives up (kNotTls).
inline constexpr std::size_t kMaxHelloBytes = 64 * 1024;

// Finds the server name (SNI) in the ClientHello that begins `data`, which may span several
// handshake records. Reads only; the handshake itself is left to the TLS library, so that the
// server can make sure of a certificate for the name before the handshake begins.
HelloPeek PeekServerName(std::string_view data);

// The host name in the body of a ClientHello's server_name extension: kName with it, kNoName
// when its list names no host, kNotTls when the body is malformed.
HelloPeek ServerNameInExtension(std::string_view extension);

}  // namespace platform::acme
