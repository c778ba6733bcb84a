# Authenticode signing of the Windows files the build ships: the program file
# and its DLLs, the uninstaller and the setup program, each with SHA-256 and,
# when a time-stamp server is named, an RFC 3161 time stamp (so that the
# signature stays valid after the certificate expires). The minisign signature
# that the client's updater checks is made afterwards, over the signed setup
# program (tide-wise-release sign).
#
#   TW_CODE_SIGNING_CERT           the publisher's code-signing certificate with its
#                                  private key, a PKCS#12 file (.p12, .pfx)
#   TW_CODE_SIGNING_PASSWORD_FILE  a file whose first line is that file's password
#   TW_TIMESTAMP_URL               optional: the RFC 3161 time-stamp server
#
# Tools: osslsigncode (Debian package osslsigncode) on Linux, signtool (Windows
# SDK) on Windows. The password stays in its file: it is not in the cache, in a
# build command or in the build's output (sign_file.cmake).
#
# Sets TW_CODE_SIGNING_ARGUMENTS (the -D arguments for build_setup_program.cmake;
# empty without a certificate) and TW_CODE_SIGNING_INPUTS (files the signed
# outputs depend on).

set(TW_CODE_SIGNING_CERT "" CACHE FILEPATH
  "PKCS#12 file with the publisher's code-signing certificate and key; empty: Windows files are not signed")
set(TW_CODE_SIGNING_PASSWORD_FILE "" CACHE FILEPATH
  "File whose first line is the password of TW_CODE_SIGNING_CERT (never the password itself)")
set(TW_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the Authenticode signatures (optional)")

set(TW_CODE_SIGNING_ARGUMENTS "")
set(TW_CODE_SIGNING_INPUTS "")

if(TW_CODE_SIGNING_CERT STREQUAL "")
  foreach(setting TW_CODE_SIGNING_PASSWORD_FILE TW_TIMESTAMP_URL)
    if(NOT "${${setting}}" STREQUAL "")
      message(FATAL_ERROR "${setting} is set but TW_CODE_SIGNING_CERT is not: name the certificate to sign with")
    endif()
  endforeach()
  message(STATUS "Code signing: off (TW_CODE_SIGNING_CERT is not set); "
                 "the setup program, the program file and the uninstaller are not Authenticode-signed")
  return()
endif()

# The paths end up in makensis's !finalize commands, inside NSIS strings.
foreach(setting TW_CODE_SIGNING_CERT TW_CODE_SIGNING_PASSWORD_FILE)
  if("${${setting}}" STREQUAL "")
    message(FATAL_ERROR "TW_CODE_SIGNING_CERT is set: also set TW_CODE_SIGNING_PASSWORD_FILE, "
                        "a file whose first line is the certificate file's password")
  endif()
  get_filename_component(_tw_path "${${setting}}" ABSOLUTE)
  if(NOT EXISTS "${_tw_path}" OR IS_DIRECTORY "${_tw_path}")
    message(FATAL_ERROR "${setting}='${${setting}}' is not a file")
  endif()
  if(_tw_path MATCHES "[\"'$`;]")
    message(FATAL_ERROR "${setting}='${_tw_path}': the path may not hold quotes, \"$\", \"`\" or \";\"")
  endif()
  set(_tw_${setting} "${_tw_path}")
endforeach()
if(NOT TW_TIMESTAMP_URL STREQUAL "" AND NOT TW_TIMESTAMP_URL MATCHES "^https?://[A-Za-z0-9._~:/?#@!&+,=%-]+$")
  message(FATAL_ERROR "TW_TIMESTAMP_URL='${TW_TIMESTAMP_URL}' is not an http or https address")
endif()

if(CMAKE_HOST_WIN32)
  # signtool comes with the Windows SDK; the newest x64 one unless named.
  set(_tw_program_files "ProgramFiles(x86)")
  file(TO_CMAKE_PATH "$ENV{${_tw_program_files}}" _tw_program_files)
  file(GLOB _tw_signtools "${_tw_program_files}/Windows Kits/10/bin/*/x64/signtool.exe")
  list(SORT _tw_signtools COMPARE NATURAL ORDER DESCENDING)
  find_program(TW_SIGNTOOL signtool HINTS ${_tw_signtools} DOC "signtool of the Windows SDK")
  set(_tw_sign_tool "${TW_SIGNTOOL}")
  if(NOT TW_SIGNTOOL)
    message(FATAL_ERROR "TW_CODE_SIGNING_CERT is set but signtool was not found: install the Windows SDK "
                        "or set TW_SIGNTOOL")
  endif()
else()
  find_program(TW_OSSLSIGNCODE osslsigncode DOC "osslsigncode (Debian package osslsigncode)")
  set(_tw_sign_tool "${TW_OSSLSIGNCODE}")
  if(NOT TW_OSSLSIGNCODE)
    message(FATAL_ERROR "TW_CODE_SIGNING_CERT is set but osslsigncode was not found: "
                        "apt-get install osslsigncode (scripts/install-deps.sh --tests)")
  endif()
endif()

set(TW_CODE_SIGNING_ARGUMENTS
  "-DSIGN_TOOL=${_tw_sign_tool}"
  "-DSIGN_CERT=${_tw_TW_CODE_SIGNING_CERT}"
  "-DSIGN_PASSWORD_FILE=${_tw_TW_CODE_SIGNING_PASSWORD_FILE}"
  "-DSIGN_TIMESTAMP_URL=${TW_TIMESTAMP_URL}"
  "-DSIGN_URL=https://${TW_SITE_HOST}/")
set(TW_CODE_SIGNING_INPUTS "${_tw_TW_CODE_SIGNING_CERT}" "${_tw_TW_CODE_SIGNING_PASSWORD_FILE}")
if(TW_TIMESTAMP_URL STREQUAL "")
  message(STATUS "Code signing: on, with ${_tw_TW_CODE_SIGNING_CERT} (${_tw_sign_tool}); no time stamp")
else()
  message(STATUS "Code signing: on, with ${_tw_TW_CODE_SIGNING_CERT} (${_tw_sign_tool}), "
                 "time-stamped by ${TW_TIMESTAMP_URL}")
endif()
