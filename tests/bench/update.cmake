tw_benchmark(update_bench update_bench.cpp)
target_compile_definitions(update_bench PRIVATE TW_BENCH_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}/update-bench")
target_link_libraries(update_bench PRIVATE tw_release_format)

# For whole-run timing beside the minisign tool (update_verify_timing.sh).
add_executable(update_verify_tool update_verify_tool.cpp)
target_link_libraries(update_verify_tool PRIVATE tw_core tw_release_format)

# Memory of the update check against hostile endpoints (a whole run, printed).
if(TARGET tw_update_test_support)
  add_executable(manifest_memory_tool manifest_memory_tool.cpp)
  target_link_libraries(manifest_memory_tool PRIVATE tw_core tw_update_test_support)
endif()

# Whole runs of apply_update over loopback HTTPS (update_apply_timing.sh).
add_executable(update_apply_tool update_apply_tool.cpp)
target_link_libraries(update_apply_tool PRIVATE tw_core tw_release_format)
