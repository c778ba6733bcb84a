tw_unit_test(version_test version_test.cpp)

# Peers the updater's tests run: the minisign and zip tools, openssl for a
# certificate made at test time, Node for the HTTPS test server and npm semver.
find_program(TW_MINISIGN_PROGRAM minisign REQUIRED)
find_program(TW_ZIP_PROGRAM zip REQUIRED)
find_program(TW_OPENSSL_PROGRAM openssl REQUIRED)
find_program(TW_NODE_PROGRAM node REQUIRED)

set(TW_SUPPORT_SOURCE_DIR ${PROJECT_SOURCE_DIR}/tests/support)
add_library(tw_update_test_support STATIC ${TW_SUPPORT_SOURCE_DIR}/test_support.cpp)
target_include_directories(tw_update_test_support PUBLIC ${TW_SUPPORT_SOURCE_DIR})
target_link_libraries(tw_update_test_support PUBLIC tw_core tw_release_format)
target_compile_definitions(tw_update_test_support PUBLIC
  TW_TEST_WORK_ROOT="${CMAKE_CURRENT_BINARY_DIR}/update-work"
  TW_SUPPORT_DIR="${TW_SUPPORT_SOURCE_DIR}"
  TW_MINISIGN="${TW_MINISIGN_PROGRAM}"
  TW_ZIP="${TW_ZIP_PROGRAM}"
  TW_OPENSSL="${TW_OPENSSL_PROGRAM}"
  TW_NODE="${TW_NODE_PROGRAM}")

tw_unit_test(version_semver_test version_semver_test.cpp)
tw_unit_test(manifest_test manifest_test.cpp)
tw_unit_test(installer_test installer_test.cpp)
tw_unit_test(minisign_test minisign_test.cpp)
tw_unit_test(archive_test archive_test.cpp)
tw_unit_test(http_test http_test.cpp)
tw_unit_test(net_test net_test.cpp)
tw_unit_test(partial_download_test partial_download_test.cpp)
tw_unit_test(progress_test progress_test.cpp)
tw_unit_test(updater_test updater_test.cpp)
tw_unit_test(update_folder_test update_folder_test.cpp)
tw_unit_test(instance_test instance_test.cpp)
tw_unit_test(process_posix_test process_posix_test.cpp)
foreach(test updater_test process_posix_test update_folder_test instance_test)
  target_link_libraries(${test} PRIVATE tw_platform_posix)
endforeach()
foreach(test version_semver_test minisign_test archive_test http_test net_test partial_download_test updater_test process_posix_test
             update_folder_test instance_test)
  target_link_libraries(${test} PRIVATE tw_update_test_support)
endforeach()
