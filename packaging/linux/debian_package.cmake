# Installing the Linux client, and its Debian package (CPack DEB):
#   cmake --build <dir> && (cd <dir> && cpack -G DEB)
# makes tide-wise_<version>_<arch>.deb with the program, its manual page, its
# desktop entry, its AppStream metainfo, its icon in the hicolor sizes, and
# usr/share/doc/tide-wise/{copyright,changelog.gz}. The version and date in the
# changelog, the manual page and the metainfo all come from the project's
# version and the build's time (SOURCE_DATE_EPOCH when set). Dependencies are
# computed from the program file by dpkg-shlibdeps (package dpkg-dev).
#
# New versions reach the installed package through the system's updates: the
# package's postinst adds the service's own APT repository to the system's
# sources on its first installation (a deb822 file,
# /etc/apt/sources.list.d/tide-wise.sources, with Signed-By naming the
# repository's key, which it puts in /usr/share/keyrings/; never a key every
# source is trusted with), follows the package's version of that file on an
# upgrade unless the person changed or removed it, and its postrm removes
# both on purge. tools/release/apt-repository.sh makes the repository.
#   TW_APT_REPOSITORY_URL  the repository's address
#   TW_APT_REPOSITORY_KEY  the OpenPGP public key that signs it (its secret
#                          half stays with the publisher, outside this tree)
# A program that updates itself is not packaged: only a build with
# TW_PACKAGE_MANAGER_UPDATES on (the default on Linux) defines the package.
include(GNUInstallDirs)

if(NOT TW_PACKAGE_MANAGER_UPDATES)
  message(STATUS "No Debian package from this build: TW_PACKAGE_MANAGER_UPDATES is off (the program checks for "
                 "updates itself), and a package is updated by the package manager")
  return()
endif()

set(TW_PACKAGE_MAINTAINER "Tide-Wise packaging <packages@tidewise.example>" CACHE STRING
  "Maintainer of the Debian package: a name and a mail address in angle brackets")
if(NOT TW_PACKAGE_MAINTAINER MATCHES "^[A-Za-z0-9][A-Za-z0-9 .,'-]* <[A-Za-z0-9._+-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+>$")
  message(FATAL_ERROR "TW_PACKAGE_MAINTAINER='${TW_PACKAGE_MAINTAINER}' must be a name and a mail address, "
    "as in \"Tide-Wise packaging <packages@tidewise.example>\"")
endif()

set(TW_APT_REPOSITORY_URL "https://${TW_SITE_HOST}/downloads/linux/apt" CACHE STRING
  "Address of the service's APT repository, which the package adds to the system's sources")
set(TW_APT_REPOSITORY_KEY "${CMAKE_CURRENT_LIST_DIR}/apt-repository-key.asc" CACHE FILEPATH
  "OpenPGP public key that signs the APT repository (armoured or binary); the default is a development key whose secret half is not kept anywhere")
if(NOT TW_APT_REPOSITORY_URL MATCHES "^https://[a-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$")
  message(FATAL_ERROR "TW_APT_REPOSITORY_URL='${TW_APT_REPOSITORY_URL}' must be a plain https address "
    "(lower-case host, optional port, a path of letters, digits and . _ ~ / -)")
endif()
string(REGEX REPLACE "/+$" "" TW_APT_REPOSITORY_URL_CLEAN "${TW_APT_REPOSITORY_URL}")
set(_tw_package_dir ${PROJECT_BINARY_DIR}/packaging)

# The key goes into the package as a binary keyring: one public key, checked
# here (a secret key, several keys or none are refused).
find_program(TW_GPG gpg DOC "gpg (Debian package gpg)")
if(NOT TW_GPG)
  message(FATAL_ERROR "gpg not found: apt-get install gpg (scripts/install-deps.sh)")
endif()
if(NOT EXISTS "${TW_APT_REPOSITORY_KEY}")
  message(FATAL_ERROR "TW_APT_REPOSITORY_KEY='${TW_APT_REPOSITORY_KEY}' does not exist")
endif()
set(_tw_gpg_home ${_tw_package_dir}/gnupg)
file(MAKE_DIRECTORY ${_tw_gpg_home})
file(CHMOD ${_tw_gpg_home} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${TW_GPG} --homedir ${_tw_gpg_home} --batch --no-autostart --with-colons --show-keys
    "${TW_APT_REPOSITORY_KEY}"
  RESULT_VARIABLE _tw_result OUTPUT_VARIABLE _tw_keys ERROR_VARIABLE _tw_key_errors)
string(REGEX MATCHALL "(^|\n)(pub|sec|ssb):" _tw_key_kinds "${_tw_keys}")
string(REGEX MATCHALL "(^|\n)pub:" _tw_public_keys "${_tw_keys}")
list(LENGTH _tw_key_kinds _tw_key_kind_count)
list(LENGTH _tw_public_keys _tw_public_key_count)
if(NOT _tw_result EQUAL 0 OR NOT _tw_public_key_count EQUAL 1 OR NOT _tw_key_kind_count EQUAL 1)
  message(FATAL_ERROR "TW_APT_REPOSITORY_KEY='${TW_APT_REPOSITORY_KEY}' must hold exactly one OpenPGP public key "
    "and nothing secret: ${_tw_key_errors}")
endif()
string(REGEX MATCH "\nfpr:+([0-9A-F]+):" _tw_match "${_tw_keys}")
set(TW_APT_REPOSITORY_FINGERPRINT "${CMAKE_MATCH_1}")
file(STRINGS "${TW_APT_REPOSITORY_KEY}" _tw_armour LIMIT_COUNT 1 REGEX "^-----BEGIN PGP PUBLIC KEY BLOCK-----")
if(_tw_armour)
  execute_process(COMMAND ${TW_GPG} --homedir ${_tw_gpg_home} --batch --no-autostart --yes
      --output ${_tw_package_dir}/tide-wise-archive-keyring.gpg --dearmor "${TW_APT_REPOSITORY_KEY}"
    COMMAND_ERROR_IS_FATAL ANY)
else()
  file(COPY_FILE "${TW_APT_REPOSITORY_KEY}" ${_tw_package_dir}/tide-wise-archive-keyring.gpg)
endif()
message(STATUS "APT repository: ${TW_APT_REPOSITORY_URL_CLEAN}, signed by key ${TW_APT_REPOSITORY_FINGERPRINT}")

find_program(TW_DPKG dpkg REQUIRED)
execute_process(COMMAND ${TW_DPKG} --print-architecture OUTPUT_VARIABLE TW_PACKAGE_ARCHITECTURE
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

string(TIMESTAMP TW_PACKAGE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TW_PACKAGE_DAY "%Y-%m-%d" UTC)
string(TIMESTAMP TW_PACKAGE_YEAR "%Y" UTC)
find_program(TW_GZIP gzip REQUIRED)
# Compressed as Debian wants it: best compression, no name or time inside.
function(_tw_gzip_file input output)
  execute_process(COMMAND ${TW_GZIP} -9nc ${input} OUTPUT_FILE ${output} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${input}")
  endif()
endfunction()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tide-wise.1.in ${_tw_package_dir}/tide-wise.1 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${_tw_package_dir}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${_tw_package_dir}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/com.tidewise.app.metainfo.xml.in
  ${_tw_package_dir}/com.tidewise.app.metainfo.xml @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tide-wise.sources.in ${_tw_package_dir}/tide-wise.sources @ONLY)
foreach(script postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${script}.in ${_tw_package_dir}/control/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
_tw_gzip_file(${_tw_package_dir}/tide-wise.1 ${_tw_package_dir}/tide-wise.1.gz)
_tw_gzip_file(${_tw_package_dir}/changelog ${_tw_package_dir}/changelog.gz)

install(TARGETS tide-wise RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tide-wise.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_tw_package_dir}/com.tidewise.app.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_tw_package_dir}/tide-wise.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_tw_package_dir}/copyright ${_tw_package_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tide-wise)
# What the postinst puts in place (see the top of this file).
install(FILES ${_tw_package_dir}/tide-wise.sources ${_tw_package_dir}/tide-wise-archive-keyring.gpg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tide-wise/apt)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256" "icon.png;512x512")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME tide-wise.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tide-wise)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tide-Wise")
set(CPACK_PACKAGE_CONTACT "${TW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${TW_SITE_HOST}/")
# The synopsis; CPack puts it before the long description and indents that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exam preparation for ships' electro-technical officers (ETO)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Desktop client of the Tide-Wise exam-preparation service for
electro-technical officers of merchant ships: one window showing the service's
web application, an offline page that reconnects by itself, and links to other
sites handed to the web browser.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The offline page's theme buttons are emoji ("AMOLED Black" is the glyph U+2B1B).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_tw_package_dir}/control/postinst ${_tw_package_dir}/control/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
