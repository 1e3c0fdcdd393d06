// Code identity of application bundles. A signed bundle carries
// Contents/_CodeSignature/CodeResources.json, listing every other entry of the bundle (path, type,
// mode, size, SHA-256, link target), and Contents/_CodeSignature/CodeSignature, the Base64 Ed25519
// signature over the list's exact bytes by the key named in the list.
#pragma once

#include "platform/crypto.hpp"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <expected>
#include <optional>

namespace ostrane::platform {

// Writes the list and the signature of a bundle, replacing earlier ones. The key stays with the
// caller; nothing of it but the public half is written.
std::expected<void, QString> signBundle(const QString& bundle, const Ed25519Key& key);

// Strict check: the signature verifies, the list names the bundle's identifier, and the bundle
// holds exactly the listed entries with their types, modes, sizes, digests and link targets (no
// setuid or setgid bits, links relative and inside the bundle). The reason on failure is for
// developers, never shown to users.
std::expected<void, QString> verifyBundle(const QString& bundle);

// The same check without reading file contents (their sizes are checked): cheap enough to run on
// a bundle before it is copied anywhere, so unlisted or oversized entries are never copied.
std::expected<void, QString> verifyBundleShape(const QString& bundle);

// The same check for a bundle still inside an installer image: signatureBundle holds only its
// Info.json and signature folder (taken out of the image on their own), listing is the image's
// entry list ("unsquashfs -lls -d ''"), whose entries below "/<bundle name>/" must be exactly the
// signed ones, with their types, modes, sizes and link targets.
std::expected<void, QString> verifyListedShape(const QString& signatureBundle, const QByteArray& listing);

// The signer of a bundle whose signature verifies over its list: ten uppercase hexadecimal digits
// derived from the signing key. None for an unsigned bundle. File contents are not checked here.
std::optional<QString> teamIdentifier(const QString& bundle);

// The hash of a bundle's code: SHA-256 of its signed list, when the signature verifies.
std::optional<QByteArray> codeDirectoryHash(const QString& bundle);

// The code hash of what a running process executes: its program must lie in a signed bundle, be
// that bundle's main executable and match the bundle's list byte for byte. None otherwise.
std::optional<QByteArray> runningCodeHash(pid_t pid);

}  // namespace ostrane::platform
