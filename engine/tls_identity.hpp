// The engine's TLS identity: a self-signed ECDSA P-256 certificate made once per root folder and
// kept in identity.json. Phones pin the SHA-256 of the DER certificate.
#pragma once

#include "engine/errors.hpp"

#include <string>

namespace ostrane {

struct tlsIdentity {
  std::string cert;  // DER
  std::string key;   // PKCS#8 DER
  std::string pin() const;
};

Result<tlsIdentity> loadIdentity(const std::string& root);

}  // namespace ostrane
