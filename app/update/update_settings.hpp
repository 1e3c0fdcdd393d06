// Where updates come from and whose signature they need. The built-in values are build settings
// shared with the installer; only a testing build lets the environment replace them.
#pragma once

#include <QString>
#include <QUrl>

namespace UpdateSettings {

// The download host, possibly with a port ("127.0.0.1:8443" in tests).
QString host();
// Base64 of the maker's 32-byte Ed25519 public key.
QString publicKey();
// "https://" + host + "/ostrane/releases/"
QString releaseBase();
// "https://" + host + "/ostrane/latest.json"
QUrl feed();
// A PEM file of extra trusted certificates; empty outside testing builds.
QString extraCertificates();

}  // namespace UpdateSettings
