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
endif()
if(TW_SANITIZE AND NOT MSVC)
  target_compile_options(tw_compile_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tw_compile_options INTERFACE -fsanitize=address,undefined)
endif()
