# Self-update trust settings shared by the desktop app and the installer: the download host and the
# maker's Ed25519 public key (Base64 of 32 bytes). Both programs include the one generated header, so
# they always agree. Release builds (OSTRANE_TESTING=OFF) have no run-time override of either; testing
# builds also read OSTRANE_TEST_UPDATE_HOST, OSTRANE_TEST_UPDATE_PUBKEY and OSTRANE_TEST_UPDATE_CA from
# the environment so tests can use a loopback server and a throwaway key.
include_guard(GLOBAL)

option(OSTRANE_TESTING "Let tests override build settings from the environment (off for releases)" ON)
set(OSTRANE_UPDATE_HOST "download.kestrova.com" CACHE STRING "Host serving the update feed and images")
set(OSTRANE_UPDATE_PUBKEY "" CACHE STRING "Base64 of the maker's 32-byte Ed25519 update public key")

if(NOT OSTRANE_TESTING AND NOT OSTRANE_UPDATE_PUBKEY)
  message(WARNING "OSTRANE_UPDATE_PUBKEY is empty: this build accepts no update")
endif()
if(OSTRANE_TESTING)
  set(OSTRANE_TESTING_FLAG 1)
else()
  set(OSTRANE_TESTING_FLAG 0)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/update_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/ostrane/update_settings.h @ONLY)
add_library(ostrane_update_settings INTERFACE)
target_include_directories(ostrane_update_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
