tw_benchmark(connectivity_bench ${CMAKE_CURRENT_LIST_DIR}/connectivity_bench.cpp)
