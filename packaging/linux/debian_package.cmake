# Installing the Linux client, and its Debian package (CPack DEB):
#   cmake --build <dir> && (cd <dir> && cpack -G DEB)
# makes tide-wise_<version>_<arch>.deb with the program, its desktop entry and
# its icon in the hicolor sizes. Dependencies are computed from the program
# file by dpkg-shlibdeps (package dpkg-dev).
include(GNUInstallDirs)

install(TARGETS tide-wise RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tide-wise.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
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
set(CPACK_PACKAGE_CONTACT "Tide-Wise")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tide-Wise: ETO exam preparation")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tide-Wise: ETO exam preparation
 Desktop client of the Tide-Wise exam-preparation service for electro-technical
 officers of merchant ships: one window showing the service's web application,
 an offline page that reconnects by itself, and links to other sites handed to
 the web browser.")
include(CPack)
