tw_unit_test(connectivity_test ${CMAKE_CURRENT_LIST_DIR}/connectivity_test.cpp)

if(NOT WIN32)
  tw_unit_test(probe_posix_test ${CMAKE_CURRENT_LIST_DIR}/probe_posix_test.cpp)
  target_link_libraries(probe_posix_test PRIVATE tw_platform_posix)
endif()
