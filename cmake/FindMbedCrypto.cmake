# mbed TLS's crypto library (only its SHA digests are used). Debian ships neither a CMake
# package nor a pkg-config file for it, so it is looked up here, at configure time, and a
# missing library or header stops the configuration instead of failing at link time.
# Defines MbedTLS::Crypto.
find_path(MBEDCRYPTO_INCLUDE_DIR mbedtls/sha256.h)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MbedCrypto REQUIRED_VARS MBEDCRYPTO_LIBRARY MBEDCRYPTO_INCLUDE_DIR)
if(MbedCrypto_FOUND AND NOT TARGET MbedTLS::Crypto)
  add_library(MbedTLS::Crypto UNKNOWN IMPORTED)
  set_target_properties(MbedTLS::Crypto PROPERTIES IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY}
                                                   INTERFACE_INCLUDE_DIRECTORIES ${MBEDCRYPTO_INCLUDE_DIR})
endif()
