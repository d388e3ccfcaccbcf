// tlsio.h: TLS on one connected socket, for conn.cc only: the handshake,
// then reads and writes that block like the socket calls they replace.
//
// Status texts name what went wrong in words a user can act on, without the
// address (the caller puts "connect <addr>: ", "read <addr>: " or
// "write <addr>: " before them). Each call leaves the thread's OpenSSL error
// queue empty. An SSL is used by one thread at a time.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "resp/tls.h"

namespace resp::tlsio {

// How long a server may stay silent after the TLS hello before it is taken
// for one that does not speak TLS (a plain Redis port waits for more input
// and never answers).
inline constexpr auto kAnswerLimit = std::chrono::seconds(10);

struct [[nodiscard]] Started {
  ssl_st* ssl = nullptr;  // the caller owns it (Free); null on error
  std::string error;
};

// Runs the client handshake on fd, a connected non-blocking socket, by
// deadline. host is the host part of the address: the name (or IP address)
// the server's certificate must carry unless the context names one. On
// success fd may be switched to blocking mode for Read and Write.
Started Handshake(const TlsContext& tls, int fd, const std::string& host,
                  std::chrono::steady_clock::time_point deadline);

// Reads up to n bytes (n > 0) into p, waiting for at least one. Returns the
// count, or 0 with *error set: the end of the connection is an error too.
std::size_t Read(ssl_st* ssl, char* p, std::size_t n, std::string* error);

// Writes all n bytes; empty, or the error's text.
std::string Write(ssl_st* ssl, const char* p, std::size_t n);

// True when the server at peer (the address of a plain connection it closed
// before its first reply) answers a TLS hello on a new connection with a TLS
// record: the port speaks TLS. Gives up, false, at deadline.
bool SpeaksTls(const sockaddr_storage& peer, std::chrono::steady_clock::time_point deadline);

// Frees the SSL and its I/O state (not the socket). Null is fine.
void Free(ssl_st* ssl);

}  // namespace resp::tlsio
