#pragma once

#include <string>

#include "platform/acme/challenge_store.h"
#include "platform/base/error.h"
#include "platform/http/router.h"

namespace platform::host {

// Fills the router of the plain HTTP server that runs beside the HTTPS one: GET
// "/.well-known/acme-challenge/{token}" answers the certificate authority's http-01 challenge
// from `challenges` (404 for a token that is not one of ours), and every other request is
// redirected (302) to the same host and request URI over HTTPS. `https_port` is added to the
// redirect's host unless it is 443; `fallback_host` stands in for a missing Host header.
// `challenges` must outlive the router.
[[nodiscard]] Status RegisterPlainRoutes(http::Router& router,
                                         const acme::ChallengeStore& challenges,
                                         std::uint16_t https_port, std::string fallback_host);

// The "https://host[:port]URI" that a plain request for `host_header` and `target` is sent to.
std::string HttpsLocation(std::string_view host_header, std::string_view target,
                          std::uint16_t https_port, std::string_view fallback_host);

}  // namespace platform::host
