/*
 * Lists the host's IPv4 and IPv6 addresses through getifaddrs and picks from such a list the ones
 * to offer for pairing. The choice works only on the list it is given and makes no system call, so
 * it can be run on made-up interfaces.
 */
#include "platform/network_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace ostrane::platform {

QList<InterfaceAddress> interfaceAddresses() {
  QList<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[1025];
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST avoids a name lookup; a failed conversion drops this one address, not the
    // list.
    if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    found.append({QString::fromLocal8Bit(entry->ifa_name), QString::fromLatin1(host), family == AF_INET,
                  (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return found;
}

bool isPairingInterface(const QString& name) {
  return name.startsWith(QLatin1String("en")) || name.startsWith(QLatin1String("eth")) ||
         name.startsWith(QLatin1String("wl"));
}

QStringList pairingAddresses(const QList<InterfaceAddress>& addresses) {
  QList<InterfaceAddress> kept;
  for (const InterfaceAddress& a : addresses)
    if (a.ipv4 && a.up && !a.loopback && isPairingInterface(a.interface)) kept.append(a);
  // Stable, so addresses of one interface keep their order. Names compare as text: "eth10" comes
  // before "eth2".
  std::stable_sort(kept.begin(), kept.end(), [](const InterfaceAddress& x, const InterfaceAddress& y) {
    return QString::compare(x.interface, y.interface, Qt::CaseSensitive) < 0;
  });
  QStringList texts;
  for (const InterfaceAddress& a : kept) texts.append(a.address);
  return texts;
}

}  // namespace ostrane::platform
