tw_unit_test(device_test ${CMAKE_CURRENT_LIST_DIR}/device_id_test.cpp)

# The machine identity reader of POSIX systems, built from its source for the test.
if(NOT WIN32)
  add_library(tw_device_identity_posix_for_tests STATIC
    ${PROJECT_SOURCE_DIR}/src/platform/posix/device_identity_posix.cpp)
  target_link_libraries(tw_device_identity_posix_for_tests PUBLIC tw_core)
  tw_unit_test(device_identity_posix_test ${CMAKE_CURRENT_LIST_DIR}/device_identity_posix_test.cpp)
  target_link_libraries(device_identity_posix_test PRIVATE tw_device_identity_posix_for_tests)
endif()
