tw_unit_test(connectivity_test ${CMAKE_CURRENT_LIST_DIR}/connectivity_test.cpp)

if(NOT WIN32)
  tw_unit_test(probe_posix_test ${CMAKE_CURRENT_LIST_DIR}/probe_posix_test.cpp)
  target_link_libraries(probe_posix_test PRIVATE tw_platform_posix)
endif()

# The Linux proxy lookup, each configuration in a process of its own.
if(NOT WIN32)
  add_executable(proxy_lookup_tool ${CMAKE_CURRENT_LIST_DIR}/proxy_lookup_tool.cpp)
  target_link_libraries(proxy_lookup_tool PRIVATE tw_platform_glib)
  tw_unit_test(proxy_lookup_glib_test ${CMAKE_CURRENT_LIST_DIR}/proxy_lookup_glib_test.cpp)
  target_link_libraries(proxy_lookup_glib_test PRIVATE tw_update_test_support)
  target_compile_definitions(proxy_lookup_glib_test PRIVATE TW_PROXY_LOOKUP_TOOL="$<TARGET_FILE:proxy_lookup_tool>")
  add_dependencies(proxy_lookup_glib_test proxy_lookup_tool)
endif()
