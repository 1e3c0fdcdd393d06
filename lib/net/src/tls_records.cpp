#include "tls_records.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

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

}  // namespace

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
