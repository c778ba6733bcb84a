target_sources(tw_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/minisign_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version.cpp
)
