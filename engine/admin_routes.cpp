// The admin API: routes the desktop application calls over loopback with its bearer token.
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"

namespace ostrane {

net::Router adminRouter(application&) {
  net::Router r;
  return r;
}

}  // namespace ostrane
