# NNG's configuration for pairlink: a static library with only the protocols
# and transports the module offers, TLS through the bundled Mbed TLS
# (../mbedtls/), and no tools. Cache entries, so a -D on the command line still wins; read by this
# folder's CMakeLists.txt and, as `cmake -C`, by the NNG test suite's build
# (scripts/test-nng.js), which adds NNG_TESTS=ON.

set(BUILD_SHARED_LIBS OFF CACHE BOOL "")
set(NNG_TESTS OFF CACHE BOOL "")
set(NNG_TOOLS OFF CACHE BOOL "")
set(NNG_ENABLE_NNGCAT OFF CACHE BOOL "")
set(NNG_ENABLE_COVERAGE OFF CACHE BOOL "")
# The nanomsg compatibility API (nn_*) is not used.
set(NNG_ENABLE_COMPAT OFF CACHE BOOL "")

set(NNG_ENABLE_TLS ON CACHE BOOL "")
set(NNG_TLS_ENGINE mbed CACHE STRING "")
# WebSocket needs NNG's HTTP code; it stays on for ws:// and wss://.
set(NNG_ENABLE_HTTP ON CACHE BOOL "")

set(NNG_PROTO_PAIR0 ON CACHE BOOL "")
set(NNG_PROTO_PAIR1 ON CACHE BOOL "")
set(NNG_PROTO_BUS0 OFF CACHE BOOL "")
set(NNG_PROTO_PUSH0 OFF CACHE BOOL "")
set(NNG_PROTO_PULL0 OFF CACHE BOOL "")
set(NNG_PROTO_PUB0 OFF CACHE BOOL "")
set(NNG_PROTO_SUB0 OFF CACHE BOOL "")
set(NNG_PROTO_REQ0 OFF CACHE BOOL "")
set(NNG_PROTO_REP0 OFF CACHE BOOL "")
set(NNG_PROTO_RESPONDENT0 OFF CACHE BOOL "")
set(NNG_PROTO_SURVEYOR0 OFF CACHE BOOL "")

set(NNG_TRANSPORT_INPROC ON CACHE BOOL "")
set(NNG_TRANSPORT_IPC ON CACHE BOOL "")
set(NNG_TRANSPORT_TCP ON CACHE BOOL "")
set(NNG_TRANSPORT_TLS ON CACHE BOOL "")
set(NNG_TRANSPORT_WS ON CACHE BOOL "")
set(NNG_TRANSPORT_WSS ON CACHE BOOL "")
set(NNG_TRANSPORT_FDC OFF CACHE BOOL "")
set(NNG_TRANSPORT_ZEROTIER OFF CACHE BOOL "")
