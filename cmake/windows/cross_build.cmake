# The mingw-w64 cross build (preset "mingw"): the Windows platform pieces,
# the portable sources they rely on, and their tests, which CTest runs under
# wine64.
#
# Not part of it: the WebView2 back end and the program itself (the WebView2
# SDK is not available to mingw here) and the core modules that need libsodium
# or Brotli (neither has a mingw package on Debian). Native Windows builds
# build all of it.

# nlohmann-json is header-only: Debian's headers serve, reached through a
# folder that holds nothing else, so that no Linux header is on the mingw
# include path.
set(_tw_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_tw_host_headers})
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
endif()
file(CREATE_LINK /usr/include/nlohmann ${_tw_host_headers}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_tw_host_headers})

# The part of the portable core that the Windows pieces and their tests use.
add_library(tw_core STATIC
  ${PROJECT_SOURCE_DIR}/src/config/built_in_config.cpp
  ${PROJECT_SOURCE_DIR}/src/config/updater_settings.cpp
  ${PROJECT_SOURCE_DIR}/src/version/version.cpp
  ${PROJECT_SOURCE_DIR}/src/json/strict.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/icon_pixels.cpp
  ${PROJECT_SOURCE_DIR}/src/webview/shortcuts.cpp
  ${PROJECT_SOURCE_DIR}/src/loading/load_tracker.cpp
  ${PROJECT_SOURCE_DIR}/src/webview/app_loop.cpp
  ${PROJECT_SOURCE_DIR}/src/app/startup_failure.cpp
  ${PROJECT_SOURCE_DIR}/src/app/window_navigation.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/private_folder.cpp
  ${PROJECT_SOURCE_DIR}/src/navigation/url.cpp
  ${PROJECT_SOURCE_DIR}/src/navigation/policy.cpp
  ${PROJECT_SOURCE_DIR}/src/diagnostics/log.cpp
  ${PROJECT_SOURCE_DIR}/src/connectivity/state.cpp
  ${PROJECT_SOURCE_DIR}/src/connectivity/probe.cpp
  ${PROJECT_SOURCE_DIR}/src/net/proxy.cpp
)
target_include_directories(tw_core PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(tw_core PUBLIC nlohmann_json::nlohmann_json tw_compile_options)

set(TW_WINDOWS_PIECES_ONLY ON)
add_subdirectory(src/platform/windows)
add_subdirectory(src/webview/webview2)

if(TW_BUILD_TESTS)
  enable_testing()
  # GoogleTest built from Debian's sources with the cross compiler.
  set(TW_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
  if(NOT EXISTS ${TW_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${TW_GOOGLETEST_SOURCE}: install googletest")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TW_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  include(GoogleTest)
  add_subdirectory(tests/windows)
endif()
