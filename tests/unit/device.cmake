tw_unit_test(device_test ${CMAKE_CURRENT_LIST_DIR}/device_id_test.cpp)

if(NOT WIN32)
  tw_unit_test(device_identity_posix_test ${CMAKE_CURRENT_LIST_DIR}/device_identity_posix_test.cpp)
  target_link_libraries(device_identity_posix_test PRIVATE tw_platform_posix)
endif()
