# Starts or ends the wine session that the Windows tests run in:
#   cmake -DACTION=start|stop -DWINE=<wine64> -DWINESERVER=<wineserver64> -DPREFIX=<dir>
#         [-DLOGPIXELS=<dpi>] -P wine_session.cmake
# LOGPIXELS sets the display scale of a new prefix (96: 100 %, 144: 150 %).
#
# Wine's background processes (the wine server, services, the desktop) outlive
# the program that started them and inherit its standard output. Started here
# with their output on /dev/null, none of them holds CTest's output pipe open,
# and each test only attaches to the running session.
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")

function(tw_wine)
  execute_process(COMMAND ${ARGN}
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
    RESULT_VARIABLE result)
  set(result "${result}" PARENT_SCOPE)
endfunction()

# End this prefix's session, one left over by an interrupted run included.
tw_wine(${WINESERVER} -k)
if(ACTION STREQUAL "stop")
  return()
endif()

if(NOT LOGPIXELS)
  set(LOGPIXELS 96)
endif()
set(ready_stamp "${PREFIX}/.tw-prefix-ready-${LOGPIXELS}")
if(NOT EXISTS "${ready_stamp}")
  # A new prefix. No Mono or Gecko installers: nothing here uses them. There is
  # no display: wine's null graphics driver lets windows be created all the same.
  file(REMOVE_RECURSE "${PREFIX}")
  set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
  tw_wine(${WINE} wineboot --init)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "wineboot --init failed (${result}) for ${PREFIX}")
  endif()
  tw_wine(${WINE} reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not select wine's null graphics driver (${result})")
  endif()
  tw_wine(${WINE} reg add "HKCU\\Control Panel\\Desktop" /v LogPixels /t REG_DWORD /d ${LOGPIXELS} /f)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not set the display scale (${result})")
  endif()
  # Let the server write the registry out and end before the session starts.
  tw_wine(${WINESERVER} -w)
  unset(ENV{WINEDLLOVERRIDES})
  file(TOUCH "${ready_stamp}")
endif()

tw_wine(${WINESERVER} -p)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not start the wine server (${result})")
endif()
tw_wine(${WINE} wineboot)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineboot failed (${result})")
endif()
