# The Windows setup program, made with makensis from packaging/windows/tide-wise.nsi.
#
#   tw_add_setup_program(<target> PROGRAM <executable target> VERSION <x.y.z>
#                        [DLLS <file>...] [DLL_TARGETS <library target>...]
#                        [RUNTIME_DLLS] [OUTPUT_DIRECTORY <dir>] [ALL])
#
# Builds <dir>/Tide-Wise_<version>_x64-setup.exe holding the program file
# (installed as tide-wise.exe) and the DLLs that must sit beside it: files,
# library targets, and with RUNTIME_DLLS the DLLs of the imported libraries the
# program links (with vcpkg's dynamic triplet: WebView2Loader.dll and the
# others). The
# program file's installer kind marker is read back from its resources and
# must be the script's ("nsis").
#
# With a code-signing certificate (TW_CODE_SIGNING_CERT, code_signing.cmake)
# every Windows file in it is Authenticode-signed: copies of the program file
# and of the DLLs that carry no signature of their own are signed before they
# go in, the uninstaller as makensis writes it (!uninstfinalize), and the setup
# program itself once made (!finalize). Without one, nothing is signed.

find_program(TW_MAKENSIS makensis DOC "makensis of NSIS 3.08 or later (Debian package nsis)")
set(_tw_setup_dir ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/code_signing.cmake)

function(tw_add_setup_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RUNTIME_DLLS;ALL" "PROGRAM;VERSION;OUTPUT_DIRECTORY" "DLLS;DLL_TARGETS")
  if(NOT TW_MAKENSIS)
    message(FATAL_ERROR "makensis not found: install nsis (scripts/install-deps.sh --tests)")
  endif()
  if(NOT arg_OUTPUT_DIRECTORY)
    set(arg_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(output ${arg_OUTPUT_DIRECTORY}/Tide-Wise_${arg_VERSION}_x64-setup.exe)

  # The DLLs beside the program file, as one "|"-separated argument.
  set(dlls ${arg_DLLS})
  foreach(dll IN LISTS arg_DLL_TARGETS)
    list(APPEND dlls "$<TARGET_FILE:${dll}>")
  endforeach()
  if(arg_RUNTIME_DLLS)
    list(APPEND dlls "$<JOIN:$<TARGET_RUNTIME_DLLS:${arg_PROGRAM}>,|>")
  endif()
  string(REPLACE ";" "|" dlls "${dlls}")
  set(payload ${CMAKE_CURRENT_BINARY_DIR}/${name}-payload.nsh)

  add_custom_command(OUTPUT ${output} BYPRODUCTS ${payload}
    COMMAND ${CMAKE_COMMAND}
      -DMAKENSIS=${TW_MAKENSIS}
      -DSCRIPT=${_tw_setup_dir}/tide-wise.nsi -DPROGRAM=$<TARGET_FILE:${arg_PROGRAM}>
      "-DDLLS=${dlls}" -DPAYLOAD=${payload} -DVERSION=${arg_VERSION} -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico
      -DOUTFILE=${output} ${TW_CODE_SIGNING_ARGUMENTS}
      -P ${_tw_setup_dir}/build_setup_program.cmake
    DEPENDS ${arg_PROGRAM} ${_tw_setup_dir}/tide-wise.nsi ${_tw_setup_dir}/build_setup_program.cmake
            ${_tw_setup_dir}/sign_file.cmake ${TW_CODE_SIGNING_INPUTS}
            ${PROJECT_SOURCE_DIR}/icons/icon.ico ${PROJECT_SOURCE_DIR}/icons/setup-wizard.bmp
            ${PROJECT_SOURCE_DIR}/icons/setup-wizard@2x.bmp ${PROJECT_SOURCE_DIR}/icons/setup-header.bmp
            ${PROJECT_SOURCE_DIR}/icons/setup-header@2x.bmp ${arg_DLLS} ${arg_DLL_TARGETS}
    COMMENT "Setup program ${output}"
    VERBATIM)
  set(all)
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${name} ${all} DEPENDS ${output})
endfunction()
