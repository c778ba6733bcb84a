# Deployment settings of the client. They are compiled in: the program reads no
# settings at run time. Every value is checked here, at configure time, so that
# none can break the policy text, the page scripts or the generated source it
# is pasted into.

set(TW_SITE_HOST "tidewise.example" CACHE STRING
  "Bare host of the service site (its www. form is derived)")
set(TW_SITE_PORT "" CACHE STRING
  "Port of the service site; empty means 443. Only test builds against a local fake service set it")
set(TW_SITE_HTTP_PORT "" CACHE STRING
  "Unencrypted port of the service site, asked when a network may want a sign-in; empty means 80. Only test builds set it")
set(TW_BACKEND_HOST "tidewise-backend.example" CACHE STRING "Host of the service's hosted backend")
set(TW_PAYMENT_CHECKOUT_HOST "checkout.payments.example" CACHE STRING "Payment provider's checkout host")
set(TW_PAYMENT_API_HOST "api.payments.example" CACHE STRING "Payment provider's API host")
# Development key: its secret half is not kept anywhere in this repository.
set(TW_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0U3NkNEMjU4RkI1RkNBMApSV1NnL0xXUEpjMTJQay9ZL3p1MWE5ZnlGdFJEajROcHBNbzExWENmMzZKVTMrYWJ2VWk3ZGNEUwo="
  CACHE STRING "Base64 of the minisign public-key file that verifies update signatures")
set(TW_DEVICE_HASH_PREFIX "tidewise-deviceid-v1-windows|" CACHE STRING
  "Prefix hashed before the machine identity on Windows")
set(TW_DEVICE_HASH_PREFIX_LINUX "tidewise-deviceid-v1-linux|" CACHE STRING
  "Prefix hashed before the machine identity on Linux")
set(TW_TEST_TLS_CERT "" CACHE FILEPATH
  "Test builds only: PEM certificate that this build trusts for the site host (a local fake service)")
set(TW_TEST_TLS_HOSTS "" CACHE STRING
  "Test builds only: hosts the test certificate is trusted for (default: the site, its www. form and the backend)")

# Where new versions come from. On Windows the program updates itself: it asks
# the service for the Windows manifest at every start and installs a newer
# release. Elsewhere the system's package manager brings new versions (the
# Debian package and its APT repository), so the program makes no update check
# at all; only a test build against a fake service (TW_TEST_TLS_CERT) may turn
# the check on there, to run the update path end to end.
if(WIN32)
  set(_tw_package_manager_updates_default OFF)
else()
  set(_tw_package_manager_updates_default ON)
endif()
option(TW_PACKAGE_MANAGER_UPDATES
  "New versions come from the system's package manager: no update check at start (on for the Debian package)"
  ${_tw_package_manager_updates_default})

option(TW_TEST_EVENT_LOG
  "Test builds only: write every navigation decision and connectivity note to standard error" OFF)
if(TW_TEST_EVENT_LOG)
  set(TW_TEST_EVENT_LOG_VALUE true)
else()
  set(TW_TEST_EVENT_LOG_VALUE false)
endif()

set(_tw_dns_label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
function(tw_check_host name)
  set(value "${${name}}")
  string(LENGTH "${value}" len)
  if(NOT value MATCHES "^${_tw_dns_label}(\\.${_tw_dns_label})*$" OR len GREATER 253)
    message(FATAL_ERROR
      "${name}='${value}' is not a plain lower-case DNS host name "
      "(letters a-z, digits, hyphens and dots; no scheme, port, path or trailing dot)")
  endif()
endfunction()
foreach(host TW_SITE_HOST TW_BACKEND_HOST TW_PAYMENT_CHECKOUT_HOST TW_PAYMENT_API_HOST)
  tw_check_host(${host})
endforeach()

foreach(port TW_SITE_PORT TW_SITE_HTTP_PORT)
  if(NOT ${port} STREQUAL "")
    if(NOT ${port} MATCHES "^[1-9][0-9]*$" OR ${port} GREATER 65535)
      message(FATAL_ERROR "${port}='${${port}}' is not a TCP port number (1 to 65535)")
    endif()
  endif()
endforeach()
if(TW_SITE_HTTP_PORT STREQUAL "")
  set(TW_SITE_HTTP_PORT_NUMBER 80)
else()
  set(TW_SITE_HTTP_PORT_NUMBER ${TW_SITE_HTTP_PORT})
endif()

foreach(prefix TW_DEVICE_HASH_PREFIX TW_DEVICE_HASH_PREFIX_LINUX)
  if(NOT "${${prefix}}" MATCHES "^[A-Za-z0-9._:/ -]+\\|$")
    message(FATAL_ERROR
      "${prefix}='${${prefix}}' must be plain ASCII (letters, digits, . _ : / - and spaces) "
      "and end with a vertical bar")
  endif()
endforeach()

if(NOT TW_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "TW_UPDATE_PUBKEY is not standard Base64 text on one line")
endif()

if(NOT TW_PACKAGE_MANAGER_UPDATES AND NOT WIN32 AND TW_TEST_TLS_CERT STREQUAL "")
  message(FATAL_ERROR
    "TW_PACKAGE_MANAGER_UPDATES=OFF: only Windows builds update themselves; the Linux client has no release of "
    "its own to install and never asks for another platform's. Only a test build against a fake service "
    "(TW_TEST_TLS_CERT) may turn the update check on here")
endif()
if(TW_PACKAGE_MANAGER_UPDATES)
  set(TW_PACKAGE_MANAGER_UPDATES_VALUE true)
else()
  set(TW_PACKAGE_MANAGER_UPDATES_VALUE false)
endif()

if(NOT TW_TEST_TLS_CERT STREQUAL "")
  if(NOT EXISTS "${TW_TEST_TLS_CERT}")
    message(FATAL_ERROR "TW_TEST_TLS_CERT='${TW_TEST_TLS_CERT}' does not exist")
  endif()
  file(READ "${TW_TEST_TLS_CERT}" TW_TEST_TLS_CERT_PEM)
  if(NOT TW_TEST_TLS_CERT_PEM MATCHES "^-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----[\r\n]*$")
    message(FATAL_ERROR "TW_TEST_TLS_CERT='${TW_TEST_TLS_CERT}' does not hold one PEM certificate")
  endif()
  string(REPLACE "\r" "" TW_TEST_TLS_CERT_PEM "${TW_TEST_TLS_CERT_PEM}")
  string(REPLACE "\n" "\\n" TW_TEST_TLS_CERT_PEM "${TW_TEST_TLS_CERT_PEM}")
else()
  set(TW_TEST_TLS_CERT_PEM "")
endif()

set(TW_TEST_TLS_HOSTS_LIST "")
foreach(host IN LISTS TW_TEST_TLS_HOSTS)
  set(_tw_test_host ${host})
  tw_check_host(_tw_test_host)
  string(APPEND TW_TEST_TLS_HOSTS_LIST "\"${host}\", ")
endforeach()

if(TW_SITE_PORT STREQUAL "")
  set(TW_SITE_ORIGIN "https://${TW_SITE_HOST}")
  set(TW_SITE_PORT_NUMBER 443)
else()
  set(TW_SITE_ORIGIN "https://${TW_SITE_HOST}:${TW_SITE_PORT}")
  set(TW_SITE_PORT_NUMBER ${TW_SITE_PORT})
endif()

# The public key is decoded and parsed by the same code the updater uses.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM_FOR_CHECK REQUIRED IMPORTED_TARGET libsodium)
  try_run(_tw_key_run _tw_key_compiled
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/check_pubkey.cpp"
            "${CMAKE_CURRENT_LIST_DIR}/../src/update/minisign_key.cpp"
            "${CMAKE_CURRENT_LIST_DIR}/../src/text/base64.cpp"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_LIST_DIR}/../src"
    LINK_LIBRARIES PkgConfig::SODIUM_FOR_CHECK
    CXX_STANDARD 23
    COMPILE_OUTPUT_VARIABLE _tw_key_compile_out
    RUN_OUTPUT_VARIABLE _tw_key_out
    ARGS "${TW_UPDATE_PUBKEY}")
  if(NOT _tw_key_compiled)
    message(FATAL_ERROR "could not build the public-key check:\n${_tw_key_compile_out}")
  endif()
  if(NOT _tw_key_run EQUAL 0)
    message(FATAL_ERROR "TW_UPDATE_PUBKEY is not a minisign public key: ${_tw_key_out}")
  endif()
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in"
  "${CMAKE_BINARY_DIR}/generated/build_settings.h" @ONLY)
