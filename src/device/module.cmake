target_sources(tw_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_id.cpp
)
