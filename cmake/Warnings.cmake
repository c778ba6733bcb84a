# Target-scoped compiler settings shared by the project's own targets.
add_library(tw_compile_options INTERFACE)
if(MSVC)
  target_compile_options(tw_compile_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:/W4 /permissive- /utf-8 /Zc:__cplusplus>)
  if(TW_WARNINGS_AS_ERRORS AND PROJECT_IS_TOP_LEVEL)
    target_compile_options(tw_compile_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:/WX>)
  endif()
else()
  target_compile_options(tw_compile_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion>)
  if(TW_WARNINGS_AS_ERRORS AND PROJECT_IS_TOP_LEVEL)
    target_compile_options(tw_compile_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
  endif()
  # g++ 12 at -O3 (the Release build type) reports a false -Wrestrict overlap
  # inside libstdc++'s std::string for `"x" + std::string(...)` (GCC bug 105651,
  # fixed in GCC 13); it fires in every file that concatenates so. Off for that
  # compiler only; other compilers and versions keep the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(tw_compile_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
endif()
if(TW_SANITIZE AND NOT MSVC)
  target_compile_options(tw_compile_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tw_compile_options INTERFACE -fsanitize=address,undefined)
endif()

# Fuzzing (preset "fuzz", clang): the core and the fuzz targets are
# instrumented for libFuzzer's coverage and checked by the sanitizers.
add_library(tw_fuzz_options INTERFACE)
if(TW_FUZZ)
  target_compile_options(tw_fuzz_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tw_fuzz_options INTERFACE -fsanitize=address,undefined)
endif()
