# Self-update trust settings shared by the desktop app and the installer: the download host and the
# maker's Ed25519 public key (Base64 of 32 bytes). Both programs include the one generated header, so
# they always agree. Testing builds (OSTRANE_TESTING, platform/CMakeLists.txt) may replace them from
# OSTRANE_TEST_UPDATE_HOST and OSTRANE_TEST_UPDATE_PUBKEY; release builds cannot.
include_guard(GLOBAL)

set(OSTRANE_UPDATE_HOST "download.kestrova.com" CACHE STRING "Host serving the update feed and images")
set(OSTRANE_UPDATE_PUBKEY "" CACHE STRING "Base64 of the maker's 32-byte Ed25519 update public key")

if(DEFINED OSTRANE_TESTING AND NOT OSTRANE_TESTING AND NOT OSTRANE_UPDATE_PUBKEY)
  message(WARNING "OSTRANE_UPDATE_PUBKEY is empty: this build accepts no update")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/update_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/ostrane/update_settings.h @ONLY)
add_library(ostrane_update_settings INTERFACE)
target_include_directories(ostrane_update_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
