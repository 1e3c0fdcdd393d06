/*
 * Builds each update address from the current host() on every call, so an override of the host
 * moves the feed and the release base together.
 */
#include "app/update/update_settings.hpp"

#include "platform/testing.hpp"

#include <ostrane/update_settings.h>

namespace {

// Read on every call so a test can change it between cases.
QString testOverride(const char* name, const QString& builtIn) {
  return ostrane::platform::testingOverride(name).value_or(builtIn);
}

}  // namespace

namespace UpdateSettings {

QString host() { return testOverride("OSTRANE_TEST_UPDATE_HOST", QStringLiteral(OSTRANE_UPDATE_HOST)); }

QString publicKey() {
  return testOverride("OSTRANE_TEST_UPDATE_PUBKEY", QStringLiteral(OSTRANE_UPDATE_PUBKEY));
}

QString releaseBase() { return QStringLiteral("https://") + host() + QStringLiteral("/ostrane/releases/"); }

QUrl feed() {
  // StrictMode turns a malformed host into an invalid QUrl instead of a silently repaired one.
  return QUrl(QStringLiteral("https://") + host() + QStringLiteral("/ostrane/latest.json"), QUrl::StrictMode);
}

// When this is empty, UpdateSession::get() keeps the default TLS configuration.
QString extraCertificates() { return testOverride("OSTRANE_TEST_UPDATE_CA", QString()); }

}  // namespace UpdateSettings
