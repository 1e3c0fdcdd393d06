// The engine's shared state, made once by run; every HTTP handler is a closure over it.
#pragma once

#include "engine/downloads.hpp"
#include "engine/drive.hpp"
#include "engine/finder_cache.hpp"
#include "engine/finder_history.hpp"
#include "engine/orvi.hpp"
#include "engine/store.hpp"

#include <net/router.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace boost::asio {
class io_context;
}

namespace ostrane {

struct application {
  application(store& st, std::string adminToken, std::string spool)
      : drive(std::move(spool)), st(st), adminToken(std::move(adminToken)) {}

  orviCatalogs orvi;
  driveHub drive;
  store& st;
  finderCache cache;                       // the Finder staging preference
  std::unique_ptr<finderJournal> journal;  // opened at start-up before any route serves
  const std::string adminToken;
  boost::asio::io_context* io = nullptr;  // runs the mount servers; set by run
  pieceDigests digests;                   // of download pieces, worked out ahead

  // Pairing state, guarded by pairMu (taken before the device table's lock, never after).
  std::mutex pairMu;
  std::string pairToken;
  sysTime pairExpires{};
  std::uint64_t pairGeneration = 0;
  std::string pairedDevice;
  std::map<std::string, sysTime> usbTickets;
};

// Routes of the admin listener and of the phone and USB listeners.
net::Router adminRouter(application& app);
net::Router phoneRouter(application& app);

// Route groups, one per concern; the routers above register them.
void pairingAdminRoutes(net::Router& r, application& app);
void pairingPhoneRoutes(net::Router& r, application& app);
void usbAdminRoutes(net::Router& r, application& app);
void usbPhoneRoutes(net::Router& r, application& app);
void taskAdminRoutes(net::Router& r, application& app);
void taskPhoneRoutes(net::Router& r, application& app);
void driveMobile(net::Router& r, application& app);
void finderHistoryAdminRoutes(net::Router& r, application& app);
void finderCacheAdminRoutes(net::Router& r, application& app);
void driveAdmin(net::Router& r, application& app);
void orviAdminRoutes(net::Router& r, application& app);
void orviPhoneRoutes(net::Router& r, application& app);
void offerAdminRoutes(net::Router& r, application& app);
void downloadPhoneRoutes(net::Router& r, application& app);

}  // namespace ostrane
