tw_benchmark(navigation_bench ${CMAKE_CURRENT_LIST_DIR}/navigation_bench.cpp)
