// Throwaway Ed25519 signing for tests: the maker's key is never here.
#pragma once

#include <QByteArray>
#include <QString>

namespace testsigning {

// RFC 8032 section 7.1, test 1: public test data, never a product key.
inline const QByteArray rfc8032Seed =
    QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

// Base64 of the public key of a 32-byte seed.
QString publicKey(const QByteArray& seed);
// Base64 of the Ed25519 signature of `message` by the key of `seed`.
QString sign(const QByteArray& seed, const QByteArray& message);
// A fresh random seed.
QByteArray randomSeed();

}  // namespace testsigning
