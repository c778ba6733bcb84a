# Authenticode signing of one Windows file, in place, with SHA-256:
#
#   cmake -DTOOL=<osslsigncode or signtool> -DCERT=<PKCS#12 file> -DPASSWORD_FILE=<file>
#         [-DTIMESTAMP_URL=<RFC 3161 server>] [-DURL=<publisher's address>]
#         -DDESCRIPTION=<text> -DFILE=<file> -P sign_file.cmake
#
# makensis runs it this way on the uninstaller and the setup program
# (!uninstfinalize, !finalize); build_setup_program.cmake includes it and calls
# tw_sign_file() on the program file and its DLLs, with the same variables set.
#
# The password never travels on a command line that other users can read, and
# nothing here prints it: osslsigncode reads it from its file itself
# (-readpass). signtool takes it only as an argument (/p), so on Windows it is
# read here and handed to signtool's process, whose command line Windows shows
# to the same user and to administrators only.

# Size of the certificate table (the security directory) of the PE file:
# 0 when the file carries no Authenticode signature.
function(tw_pe_signature_size out file)
  file(READ "${file}" head LIMIT 4096 HEX)
  string(LENGTH "${head}" length)
  # Little-endian number of <size> bytes at <offset>.
  macro(_tw_number var offset size)
    math(EXPR _end "2 * (${offset} + ${size})")
    if(_end GREATER length)
      message(FATAL_ERROR "${file}: not a Windows program file (its headers end early)")
    endif()
    set(_hex "")
    foreach(_i RANGE 1 ${size})
      math(EXPR _at "${_end} - 2 * ${_i}")
      string(SUBSTRING "${head}" ${_at} 2 _byte)
      string(APPEND _hex "${_byte}")
    endforeach()
    math(EXPR ${var} "0x${_hex}" OUTPUT_FORMAT DECIMAL)
  endmacro()
  _tw_number(magic 0 2)
  if(NOT magic EQUAL 23117) # "MZ"
    message(FATAL_ERROR "${file}: not a Windows program file")
  endif()
  _tw_number(pe 60 4)
  math(EXPR optional "${pe} + 24")
  _tw_number(kind ${optional} 2)
  if(kind EQUAL 523) # PE32+
    math(EXPR directories "${optional} + 112")
  else()
    math(EXPR directories "${optional} + 96")
  endif()
  # Entry 4 of the data directories: the certificate table (offset, size).
  _tw_number(size "${directories} + 36" 4)
  set(${out} ${size} PARENT_SCOPE)
endfunction()

function(tw_sign_file file description)
  foreach(setting TOOL CERT PASSWORD_FILE)
    if("${${setting}}" STREQUAL "")
      message(FATAL_ERROR "signing ${file}: ${setting} is not given")
    endif()
  endforeach()
  get_filename_component(tool_name "${TOOL}" NAME_WE)
  string(TOLOWER "${tool_name}" tool_name)
  if(tool_name STREQUAL "signtool")
    file(READ "${PASSWORD_FILE}" password)
    string(REGEX REPLACE "[\r\n].*" "" password "${password}")
    set(password_arguments)
    if(NOT password STREQUAL "")
      set(password_arguments /p "${password}")
    endif()
    set(more)
    if(URL)
      list(APPEND more /du "${URL}")
    endif()
    if(TIMESTAMP_URL)
      list(APPEND more /tr "${TIMESTAMP_URL}" /td SHA256)
    endif()
    execute_process(
      COMMAND "${TOOL}" sign /q /fd SHA256 /f "${CERT}" ${password_arguments} /d "${description}" ${more} "${file}"
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    set(password "")
    set(password_arguments "")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "signtool could not sign ${file} (${result}):\n${output}")
    endif()
  else()
    # osslsigncode writes a new file; it replaces the old one once complete.
    set(signed "${file}.signing")
    file(REMOVE "${signed}")
    set(more)
    if(URL)
      list(APPEND more -i "${URL}")
    endif()
    if(TIMESTAMP_URL)
      list(APPEND more -ts "${TIMESTAMP_URL}")
    endif()
    execute_process(
      COMMAND "${TOOL}" sign -pkcs12 "${CERT}" -readpass "${PASSWORD_FILE}" -h sha256 -n "${description}" ${more}
              -in "${file}" -out "${signed}"
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      file(REMOVE "${signed}")
      message(FATAL_ERROR "osslsigncode could not sign ${file} (${result}):\n${output}")
    endif()
    file(RENAME "${signed}" "${file}")
  endif()
  tw_pe_signature_size(size "${file}")
  if(size EQUAL 0)
    message(FATAL_ERROR "${file} carries no signature after signing")
  endif()
  set(timestamp_note "")
  if(TIMESTAMP_URL)
    set(timestamp_note ", time-stamped")
  endif()
  message(STATUS "Authenticode-signed (SHA-256${timestamp_note}): ${file}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED FILE)
  if(NOT DESCRIPTION)
    set(DESCRIPTION "Tide-Wise")
  endif()
  tw_sign_file("${FILE}" "${DESCRIPTION}")
endif()
