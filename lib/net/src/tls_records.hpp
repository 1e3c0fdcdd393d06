// Internal: TLS records made and opened in memory, so that a large body crosses the socket in
// few system calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

using SSL = struct ssl_st;

namespace net {

// Encrypts plain as the connection's next application-data records and appends them to out,
// instead of handing them to the connection's own transport one record at a time. The caller
// then writes out to the socket as it is, before anything else is sent on the connection. The
// transport must have nothing of its own left to send. False when the connection cannot encrypt
// (it is broken); out then holds nothing to send.
bool sealRecords(SSL* ssl, std::string_view plain, std::string& out);

// Ciphertext read from the socket by the caller, and how much of it OpenSSL has taken.
struct cipherSource {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t used = 0;
};

struct openResult {
  std::size_t plain = 0;  // bytes of application data written
  bool failed = false;    // the connection cannot go on (closed by the peer, or bad records)
};

// Decrypts the connection's next records from cipher into plain (up to size bytes), instead of
// through the connection's own transport 16 KiB at a time. Stops when plain is full or cipher
// holds no complete record; a partial record stays with OpenSSL. The transport must hold no
// ciphertext of its own meanwhile (see takeTransportInput).
openResult openRecords(SSL* ssl, cipherSource& cipher, char* plain, std::size_t size);

// Moves the ciphertext the transport has read but OpenSSL has not taken yet to the end of out;
// returns how many bytes.
std::size_t takeTransportInput(SSL* ssl, std::string& out);

}  // namespace net
