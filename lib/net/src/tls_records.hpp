// Internal: TLS records made in memory, so that a large answer body leaves in few system calls.
#pragma once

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

}  // namespace net
