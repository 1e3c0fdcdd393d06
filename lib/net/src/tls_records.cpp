#include "tls_records.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace net {

namespace {

// A write-only BIO that appends to the std::string in its data. No exception may cross OpenSSL:
// a failed append is a failed write.
int sinkWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  try {
    static_cast<std::string*>(BIO_get_data(bio))->append(data, length);
  } catch (...) {
    return 0;
  }
  *written = length;
  return 1;
}

long sinkControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* sinkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record sink");
    if (m) {
      BIO_meth_set_write_ex(m, sinkWrite);
      BIO_meth_set_ctrl(m, sinkControl);
    }
    return m;
  }();
  return method;
}

// A read-only BIO over the ciphertext held in a cipherSource; asks to be retried when empty.
int sourceRead(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  auto* src = static_cast<cipherSource*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min(length, src->size - src->used);
  if (n == 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  std::memcpy(data, src->data + src->used, n);
  src->used += n;
  *read = n;
  return 1;
}

long sourceControl(BIO* bio, int command, long, void*) {
  auto* src = static_cast<cipherSource*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_PENDING: return static_cast<long>(src->size - src->used);
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

const BIO_METHOD* sourceMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record source");
    if (m) {
      BIO_meth_set_read_ex(m, sourceRead);
      BIO_meth_set_ctrl(m, sourceControl);
    }
    return m;
  }();
  return method;
}

}  // namespace

std::size_t takeTransportInput(SSL* ssl, std::string& out) {
  BIO* transport = SSL_get_rbio(ssl);
  std::size_t taken = 0;
  char buf[4096];
  for (;;) {
    const int n = BIO_read(transport, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
  return taken;
}

openResult openRecords(SSL* ssl, cipherSource& cipher, char* plain, std::size_t size) {
  openResult r;
  const BIO_METHOD* method = sourceMethod();
  BIO* source = method ? BIO_new(method) : nullptr;
  if (!source) {
    r.failed = true;
    return r;
  }
  BIO_set_data(source, &cipher);
  BIO_set_init(source, 1);
  // The transport's BIO is set aside for the records and put back after them, untouched.
  BIO* transport = SSL_get_rbio(ssl);
  BIO_up_ref(transport);
  SSL_set0_rbio(ssl, source);
  while (r.plain < size) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl, plain + r.plain, size - r.plain, &n) == 1) {
      r.plain += n;
      continue;
    }
    const int e = SSL_get_error(ssl, 0);
    if (e != SSL_ERROR_WANT_READ) r.failed = true;  // the peer closed, or the records are bad
    break;
  }
  SSL_set0_rbio(ssl, transport);  // frees the source
  if (r.failed) ERR_clear_error();
  return r;
}

bool sealRecords(SSL* ssl, std::string_view plain, std::string& out) {
  const std::size_t before = out.size();
  const BIO_METHOD* method = sinkMethod();
  BIO* sink = method ? BIO_new(method) : nullptr;
  if (!sink) return false;
  BIO_set_data(sink, &out);
  BIO_set_init(sink, 1);
  // The transport's BIO is set aside for the records and put back after them, untouched.
  BIO* transport = SSL_get_wbio(ssl);
  BIO_up_ref(transport);
  SSL_set0_wbio(ssl, sink);
  bool ok = true;
  while (!plain.empty()) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl, plain.data(), plain.size(), &n) != 1 || n == 0) {
      ok = false;
      break;
    }
    plain.remove_prefix(n);
  }
  SSL_set0_wbio(ssl, transport);  // frees the sink
  if (!ok) {
    ERR_clear_error();
    out.resize(before);
  }
  return ok;
}

}  // namespace net
