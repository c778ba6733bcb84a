# Makes the setup program (called by tw_add_setup_program):
#   cmake -DMAKENSIS=… -DSCRIPT=… -DPROGRAM=… -DDLLS=<a.dll|b.dll> -DPAYLOAD=<.nsh to write>
#         -DVERSION=… -DICON=… -DOUTFILE=…
#         [-DSIGN_TOOL=… -DSIGN_CERT=… -DSIGN_PASSWORD_FILE=… -DSIGN_TIMESTAMP_URL=… -DSIGN_URL=…]
#         -P build_setup_program.cmake
# With SIGN_CERT (code_signing.cmake) every Windows file the setup program
# holds or writes is Authenticode-signed (sign_file.cmake): copies of the
# program file and of the DLLs without a signature of their own, signed here
# before they go in; the uninstaller and the setup program by makensis's
# !uninstfinalize and !finalize.
# The program file's installer kind marker (resource TW_INSTALLER_KIND of type
# RCDATA) is read from its PE resource tree and handed to the script, which
# refuses to package a program file made for another kind of setup program.

file(READ "${PROGRAM}" _pe HEX)
string(LENGTH "${_pe}" _pe_hex_length)

# Little-endian unsigned number of <size> bytes at file offset <offset>.
function(_tw_pe_number out offset size)
  math(EXPR start "2 * (${offset})")
  math(EXPR end "${start} + 2 * ${size}")
  if(end GREATER _pe_hex_length)
    message(FATAL_ERROR "${PROGRAM}: not a valid PE file (read past its end)")
  endif()
  set(hex "")
  foreach(i RANGE 1 ${size})
    math(EXPR at "${end} - 2 * ${i}")
    string(SUBSTRING "${_pe}" ${at} 2 byte)
    string(APPEND hex "${byte}")
  endforeach()
  math(EXPR value "0x${hex}" OUTPUT_FORMAT DECIMAL)
  set(${out} ${value} PARENT_SCOPE)
endfunction()

_tw_pe_number(_dos_magic 0 2)
if(NOT _dos_magic EQUAL 23117) # "MZ"
  message(FATAL_ERROR "${PROGRAM}: not a Windows program file")
endif()
_tw_pe_number(_pe_header 60 4)
_tw_pe_number(_sections "${_pe_header} + 6" 2)
_tw_pe_number(_optional_size "${_pe_header} + 20" 2)
math(EXPR _optional "${_pe_header} + 24")
_tw_pe_number(_magic ${_optional} 2)
if(_magic EQUAL 523) # PE32+
  math(EXPR _directories "${_optional} + 112")
else()
  math(EXPR _directories "${_optional} + 96")
endif()
_tw_pe_number(_resource_rva "${_directories} + 16" 4)

# The file offset of the resource tree, through the section that holds it.
math(EXPR _section_table "${_optional} + ${_optional_size}")
set(_resources "")
math(EXPR _last "${_sections} - 1")
foreach(i RANGE 0 ${_last})
  math(EXPR s "${_section_table} + 40 * ${i}")
  _tw_pe_number(va "${s} + 12" 4)
  _tw_pe_number(vsize "${s} + 8" 4)
  _tw_pe_number(raw "${s} + 20" 4)
  math(EXPR va_end "${va} + ${vsize}")
  if(_resource_rva GREATER_EQUAL va AND _resource_rva LESS va_end)
    math(EXPR _resources "${_resource_rva} - ${va} + ${raw}")
    math(EXPR _resource_delta "${raw} - ${va}")
  endif()
endforeach()
if(_resource_rva EQUAL 0 OR _resources STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} has no resources, so no installer kind marker")
endif()

# The entry of the directory at <directory> (offset in the tree) whose name
# (UTF-16, as hex) or number matches; its target's offset in the tree, or "".
function(_tw_resource_entry out directory name_hex number)
  math(EXPR d "${_resources} + ${directory}")
  _tw_pe_number(named "${d} + 12" 2)
  _tw_pe_number(numbered "${d} + 14" 2)
  math(EXPR count "${named} + ${numbered}")
  set(found "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last})
      math(EXPR e "${d} + 16 + 8 * ${i}")
      _tw_pe_number(id ${e} 4)
      _tw_pe_number(target "${e} + 4" 4)
      math(EXPR target "${target} & 0x7FFFFFFF")
      if(id GREATER_EQUAL 2147483648)
        math(EXPR string_at "${_resources} + (${id} & 0x7FFFFFFF)")
        _tw_pe_number(chars ${string_at} 2)
        math(EXPR hex_start "2 * (${string_at} + 2)")
        math(EXPR hex_length "4 * ${chars}")
        string(SUBSTRING "${_pe}" ${hex_start} ${hex_length} entry_hex)
        if(name_hex AND entry_hex STREQUAL name_hex)
          set(found ${target})
        endif()
      elseif(NOT number STREQUAL "" AND id EQUAL number)
        set(found ${target})
      elseif(number STREQUAL "*")
        set(found ${target})
      endif()
      if(NOT found STREQUAL "")
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(_marker_name "TW_INSTALLER_KIND")
set(_marker_name_hex "")
string(LENGTH "${_marker_name}" _n)
math(EXPR _n "${_n} - 1")
foreach(i RANGE 0 ${_n})
  string(SUBSTRING "${_marker_name}" ${i} 1 c)
  string(HEX "${c}" h)
  string(APPEND _marker_name_hex "${h}00")
endforeach()

set(PROGRAM_INSTALLER_KIND "")
_tw_resource_entry(_rcdata 0 "" 10) # RT_RCDATA
if(NOT _rcdata STREQUAL "")
  _tw_resource_entry(_marker ${_rcdata} "${_marker_name_hex}" "")
  if(NOT _marker STREQUAL "")
    _tw_resource_entry(_language ${_marker} "" "*")
    if(NOT _language STREQUAL "")
      math(EXPR _data "${_resources} + ${_language}")
      _tw_pe_number(_data_rva ${_data} 4)
      _tw_pe_number(_data_size "${_data} + 4" 4)
      math(EXPR _hex_start "2 * (${_data_rva} + ${_resource_delta})")
      math(EXPR _hex_length "2 * ${_data_size}")
      string(SUBSTRING "${_pe}" ${_hex_start} ${_hex_length} _value_hex)
      # Only letters: the marker is a short lower-case name.
      if(_value_hex MATCHES "^([67][0-9a-f])+$")
        foreach(i RANGE 0 ${_data_size})
          if(i LESS _data_size)
            math(EXPR at "2 * ${i}")
            string(SUBSTRING "${_value_hex}" ${at} 2 byte)
            math(EXPR code "0x${byte}")
            string(ASCII ${code} c)
            string(APPEND PROGRAM_INSTALLER_KIND "${c}")
          endif()
        endforeach()
      endif()
    endif()
  endif()
endif()
if(PROGRAM_INSTALLER_KIND STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} carries no readable installer kind marker (RCDATA ${_marker_name})")
endif()

string(REPLACE "|" ";" _dlls "${DLLS}")
list(REMOVE_ITEM _dlls "")

# Signed copies, beside the payload: the build's own files stay as they are.
set(_signing "")
if(SIGN_CERT)
  include(${CMAKE_CURRENT_LIST_DIR}/sign_file.cmake)
  set(TOOL "${SIGN_TOOL}")
  set(CERT "${SIGN_CERT}")
  set(PASSWORD_FILE "${SIGN_PASSWORD_FILE}")
  set(TIMESTAMP_URL "${SIGN_TIMESTAMP_URL}")
  set(URL "${SIGN_URL}")
  set(_staged "${PAYLOAD}.signed")
  file(REMOVE_RECURSE "${_staged}")
  file(MAKE_DIRECTORY "${_staged}")
  file(COPY "${PROGRAM}" DESTINATION "${_staged}")
  get_filename_component(_name "${PROGRAM}" NAME)
  set(PROGRAM "${_staged}/${_name}")
  tw_sign_file("${PROGRAM}" "Tide-Wise")
  set(_signed_dlls)
  foreach(dll IN LISTS _dlls)
    get_filename_component(_name "${dll}" NAME)
    file(COPY "${dll}" DESTINATION "${_staged}")
    # A DLL signed by its maker (Microsoft's WebView2 loader) keeps that signature.
    tw_pe_signature_size(_size "${_staged}/${_name}")
    if(_size EQUAL 0)
      tw_sign_file("${_staged}/${_name}" "Tide-Wise")
    else()
      message(STATUS "keeps its own Authenticode signature: ${dll}")
    endif()
    list(APPEND _signed_dlls "${_staged}/${_name}")
  endforeach()
  set(_dlls ${_signed_dlls})
  # makensis runs these on the uninstaller and on the setup program (tide-wise.nsi).
  set(_signing "!define TW_SIGN_ARGUMENTS '\"${CMAKE_COMMAND}\" \"-DTOOL=${TOOL}\" \"-DCERT=${CERT}\" \
\"-DPASSWORD_FILE=${PASSWORD_FILE}\" \"-DTIMESTAMP_URL=${TIMESTAMP_URL}\" \"-DURL=${URL}\"'
!define TW_SIGN_SCRIPT '${CMAKE_CURRENT_LIST_DIR}/sign_file.cmake'
")
else()
  message(STATUS "not Authenticode-signed (no TW_CODE_SIGNING_CERT): ${OUTFILE}")
endif()

# What the setup program carries, and what its uninstaller removes.
set(_install "  File \"/oname=tide-wise.exe\" \"${PROGRAM}\"\n")
set(_remove "  Delete \"$INSTDIR\\tide-wise.exe\"\n")
foreach(dll IN LISTS _dlls)
  get_filename_component(_name "${dll}" NAME)
  string(APPEND _install "  File \"${dll}\"\n")
  string(APPEND _remove "  Delete \"$INSTDIR\\${_name}\"\n")
endforeach()
file(WRITE "${PAYLOAD}" "; Generated by build_setup_program.cmake; do not edit.
${_signing}!macro TW_INSTALL_FILES
${_install}!macroend
!macro TW_REMOVE_FILES
${_remove}!macroend
")

# The wizard's pictures lie beside the icon (icons/).
get_filename_component(_pictures "${ICON}" DIRECTORY)
execute_process(
  COMMAND ${MAKENSIS} -V2 -NOCD
    -DVERSION=${VERSION} -DPAYLOAD=${PAYLOAD} -DICON=${ICON} -DPICTURES=${_pictures} -DOUTFILE=${OUTFILE}
    -DPROGRAM_INSTALLER_KIND=${PROGRAM_INSTALLER_KIND}
    ${SCRIPT}
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "makensis failed (${_result}) for ${OUTFILE}")
endif()
