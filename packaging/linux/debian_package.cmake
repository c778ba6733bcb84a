# Installing the Linux client, and its Debian package (CPack DEB):
#   cmake --build <dir> && (cd <dir> && cpack -G DEB)
# makes tide-wise_<version>_<arch>.deb with the program, its manual page, its
# desktop entry, its AppStream metainfo, its icon in the hicolor sizes, and
# usr/share/doc/tide-wise/{copyright,changelog.gz}. The version and date in the
# changelog, the manual page and the metainfo all come from the project's
# version and the build's time (SOURCE_DATE_EPOCH when set). Dependencies are
# computed from the program file by dpkg-shlibdeps (package dpkg-dev).
include(GNUInstallDirs)

set(TW_PACKAGE_MAINTAINER "Tide-Wise packaging <packages@tidewise.example>" CACHE STRING
  "Maintainer of the Debian package: a name and a mail address in angle brackets")
if(NOT TW_PACKAGE_MAINTAINER MATCHES "^[A-Za-z0-9][A-Za-z0-9 .,'-]* <[A-Za-z0-9._+-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+>$")
  message(FATAL_ERROR "TW_PACKAGE_MAINTAINER='${TW_PACKAGE_MAINTAINER}' must be a name and a mail address, "
    "as in \"Tide-Wise packaging <packages@tidewise.example>\"")
endif()

string(TIMESTAMP TW_PACKAGE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TW_PACKAGE_DAY "%Y-%m-%d" UTC)
string(TIMESTAMP TW_PACKAGE_YEAR "%Y" UTC)
set(_tw_package_dir ${PROJECT_BINARY_DIR}/packaging)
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
_tw_gzip_file(${_tw_package_dir}/tide-wise.1 ${_tw_package_dir}/tide-wise.1.gz)
_tw_gzip_file(${_tw_package_dir}/changelog ${_tw_package_dir}/changelog.gz)

install(TARGETS tide-wise RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tide-wise.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_tw_package_dir}/com.tidewise.app.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_tw_package_dir}/tide-wise.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_tw_package_dir}/copyright ${_tw_package_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tide-wise)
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
include(CPack)
