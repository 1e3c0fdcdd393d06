#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The computer's network interfaces, as far as pairing needs them: which IPv4 addresses a phone on
// the same Wi-Fi or wired network can reach.
namespace ostrane::platform {

struct InterfaceAddress {
  QString interface;  // e.g. "wlp2s0", "eth0"
  QString address;    // numeric host text
  bool ipv4 = false;
  bool up = false;
  bool loopback = false;
};

// Every address of every interface, in the system's order; empty when the list cannot be read.
QList<InterfaceAddress> interfaceAddresses();

// True for the interfaces a phone can share a network with: Ethernet ("en…", "eth…") and Wi-Fi
// ("wl…"). Bridges, tunnels and the virtual links of containers and virtual machines are left out.
bool isPairingInterface(const QString& name);

// The IPv4 addresses of up, non-loopback pairing interfaces, ordered by interface name compared
// character by character; several addresses of one interface keep the system's order.
QStringList pairingAddresses(const QList<InterfaceAddress>& addresses);

}  // namespace ostrane::platform
