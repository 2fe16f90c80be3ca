// What the module reads from a URL's text: the URL a listener reports back
// to JavaScript (one that a client on the same host can dial), and whether
// NNG's WebSocket transport serves it. Pure string work, free of NNG and
// Node-API calls.
#pragma once

#include <string>
#include <string_view>

namespace pairlink {

// `url` as NNG reports it for a started listener, with a port 0 replaced by
// `port` (when positive) and a wildcard host (`*`, empty, `0.0.0.0`, `[::]`)
// replaced by the loopback address of its family, for the tcp, ws and TLS
// schemes; any other URL comes back unchanged.
std::string dialableUrl(std::string url, int port);

}  // namespace pairlink
