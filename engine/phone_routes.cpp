// The phone API, served on the phone listener and, with the USB mark, on the USB listener.
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"

namespace ostrane {

net::Router phoneRouter(application& app) {
  net::Router r;
  orviPhoneRoutes(r, app);
  pairingPhoneRoutes(r, app);
  usbPhoneRoutes(r, app);
  taskPhoneRoutes(r, app);
  downloadPhoneRoutes(r, app);
  driveMobile(r, app);
  return r;
}

}  // namespace ostrane
