target_sources(tw_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/launch.cpp
)
