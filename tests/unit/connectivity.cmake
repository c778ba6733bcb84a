tw_unit_test(connectivity_test ${CMAKE_CURRENT_LIST_DIR}/connectivity_test.cpp)

# The BSD-socket probe, built from its source for the test.
if(NOT WIN32)
  add_library(tw_probe_posix_for_tests STATIC ${PROJECT_SOURCE_DIR}/src/platform/posix/probe_posix.cpp)
  target_link_libraries(tw_probe_posix_for_tests PUBLIC tw_core)
  tw_unit_test(probe_posix_test ${CMAKE_CURRENT_LIST_DIR}/probe_posix_test.cpp)
  target_link_libraries(probe_posix_test PRIVATE tw_probe_posix_for_tests)
endif()
