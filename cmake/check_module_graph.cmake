cmake_minimum_required(VERSION 3.25)
# Repeats the configure-time module check on a written graph:
#   cmake -DGRAPH=<build>/module_graph.cmake -DSOURCE_DIR=<src> -P cmake/check_module_graph.cmake
include(${CMAKE_CURRENT_LIST_DIR}/ModuleGraph.cmake)
include(${GRAPH})
tw_check_module_graph(${SOURCE_DIR})
list(LENGTH TW_MODULES count)
message(STATUS "${count} modules; the dependencies run one way and every include is declared")
