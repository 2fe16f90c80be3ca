// The URL a listener reports back to JavaScript: one that a client on the
// same host can dial. Pure string work, free of NNG and Node-API calls.
#pragma once

#include <string>

namespace pairlink {

// `url` as NNG reports it for a started listener, with a port 0 replaced by
// `port` (when positive) and a wildcard host (`*`, empty, `0.0.0.0`, `[::]`)
// replaced by the loopback address of its family, for the tcp, ws and TLS
// schemes; any other URL comes back unchanged.
std::string dialableUrl(std::string url, int port);

}  // namespace pairlink
