; Setup program of the Tide-Wise Windows client: a per-user install (no
; administrator rights) under the user's local programs folder.
;
; Built by makensis from the CMake function tw_add_setup_program
; (packaging/windows/setup_program.cmake), which passes:
;   VERSION                 e.g. 1.0.2 (the program's version)
;   PAYLOAD                 an include file with the macros TW_INSTALL_FILES and
;                           TW_REMOVE_FILES: the program file and the DLLs beside it
;   ICON                    icons/icon.ico
;   PICTURES                the folder of the wizard's pictures (icons/, made by
;                           scripts/make-icons.sh): setup-wizard.bmp and
;                           setup-header.bmp, and their @2x forms for 200 %
;   OUTFILE                 Tide-Wise_<version>_x64-setup.exe
;   PROGRAM_INSTALLER_KIND  the installer kind marker read from the program file
; and, in the payload, when the build signs its Windows files (code signing):
;   TW_SIGN_ARGUMENTS       the command that signs one file (sign_file.cmake), up
;                           to the file and its description
;   TW_SIGN_SCRIPT          sign_file.cmake
;
; Command line (the client's update path starts it with these):
;   /P        passive: progress only, no questions
;   /S        silent: nothing shown (read by the installer itself)
;   /UPDATE   an update of an existing install: the install folder from the
;             registry, the user's data kept, no shortcut made again
;   /R        start the program when done
;   /ARGS     every argument after it is handed to the started program
; The uninstaller keeps the user's data unless asked: a question in its own
; window, or /REMOVEDATA on its command line.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

; The kind of setup program this script makes. The program file records the
; same value (cmake/windows/tide-wise.rc); the update check uses it to pick the
; release made for this kind of setup program.
!define INSTALLER_KIND "nsis"
!ifndef PROGRAM_INSTALLER_KIND
  !error "PROGRAM_INSTALLER_KIND not given: the program file's installer kind marker is unknown"
!endif
!if "${PROGRAM_INSTALLER_KIND}" != "${INSTALLER_KIND}"
  !error "the program file's installer kind marker is '${PROGRAM_INSTALLER_KIND}', this setup program is '${INSTALLER_KIND}'"
!endif

!define PRODUCT "Tide-Wise"
!define PUBLISHER "Tide-Wise"
!define PROGRAM_FILE "tide-wise.exe"
!define APP_IDENTIFIER "com.tidewise.app"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The WebView2 runtime's client key; its value "pv" holds the installed version.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"
; How long the running program is waited for before the user is told.
!define WAIT_MS 30000

; Exit statuses besides NSIS's own (0 done, 1 cancelled by the user, 2 aborted).
!define EXIT_NO_WEBVIEW2 3
!define EXIT_STILL_RUNNING 4

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "${PAYLOAD}"

; Authenticode: the uninstaller is signed as it is made, before it goes into
; this setup program (which writes it out unchanged), and the setup program
; once it is complete. A failed signing fails the build.
!ifdef TW_SIGN_ARGUMENTS
  !uninstfinalize '${TW_SIGN_ARGUMENTS} "-DDESCRIPTION=${PRODUCT} uninstaller" "-DFILE=%1" -P "${TW_SIGN_SCRIPT}"' = 0
  !finalize '${TW_SIGN_ARGUMENTS} "-DDESCRIPTION=${PRODUCT} setup" "-DFILE=%1" -P "${TW_SIGN_SCRIPT}"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

BrandingText "${PRODUCT} ${VERSION}"

; The file's version resource, shown in its properties.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

Var Passive       ; 1 with /P
Var Update        ; 1 with /UPDATE
Var Relaunch      ; 1 with /R
Var RelaunchArgs  ; the arguments after /ARGS, each quoted again, each led by a space
Var RemoveData    ; uninstaller: 1 when the user's data goes too

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
; The product's pictures instead of the stock ones: the header image at the
; right of every page's header, the tall picture on the finish page. Both
; are swapped for their 200 % forms on a screen scaled 150 % or more.
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP "${PICTURES}/setup-header.bmp"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PICTURES}/setup-wizard.bmp"
!define MUI_CUSTOMFUNCTION_GUIINIT HeaderImageForDpi
!define MUI_CUSTOMFUNCTION_UNGUIINIT un.HeaderImageForDpi

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessAsked
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessAsked
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM_FILE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPictureForDpi
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---------------------------------------------------------------------------
; The pictures at the screen's scale. The wizard is DPI-aware (system DPI),
; so its controls grow with the scale and the pictures are stretched to them;
; from 150 % on, the 200 % pictures are the sharper source.

!macro DEFINE_PICTURES_FOR_DPI prefix
; Pushes 1 when the screen's scale is 150 % or more, else 0.
Function ${prefix}IsHighDpi
  Push $0
  Push $1
  System::Call 'user32::GetDC(p 0) p .r1'
  System::Call 'gdi32::GetDeviceCaps(p r1, i 88) i .r0' ; LOGPIXELSX
  System::Call 'user32::ReleaseDC(p 0, p r1)'
  ${If} $0 >= 144
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

Function ${prefix}HeaderImageForDpi
  Push $0
  Call ${prefix}IsHighDpi
  Pop $0
  ${If} $0 = 1
    File "/oname=$PLUGINSDIR\modern-header.bmp" "${PICTURES}/setup-header@2x.bmp"
    SetBrandingImage /IMGID=1046 /RESIZETOFIT "$PLUGINSDIR\modern-header.bmp"
  ${EndIf}
  Pop $0
FunctionEnd
!macroend
!insertmacro DEFINE_PICTURES_FOR_DPI ""
!insertmacro DEFINE_PICTURES_FOR_DPI "un."

Function FinishPictureForDpi
  Push $0
  Call IsHighDpi
  Pop $0
  ${If} $0 = 1
    File "/oname=$PLUGINSDIR\modern-wizard@2x.bmp" "${PICTURES}/setup-wizard@2x.bmp"
    ${NSD_FreeImage} $mui.FinishPage.Image.Bitmap
    ${NSD_SetStretchedImage} $mui.FinishPage.Image "$PLUGINSDIR\modern-wizard@2x.bmp" $mui.FinishPage.Image.Bitmap
  ${EndIf}
  Pop $0
FunctionEnd

; ---------------------------------------------------------------------------
; The command line, split as Windows splits it (CommandLineToArgvW), so that
; a quoted argument after /ARGS stays one argument.

; Quotes $R0 for a Windows command line into $R1: as it is when it has no
; space, tab or double quote; otherwise in double quotes, each double quote
; inside preceded by a backslash and the backslashes before a double quote
; (and before the closing one) doubled.
Function QuoteArgument
  Push $0
  Push $1
  Push $2
  Push $3
  StrLen $1 $R0
  StrCpy $2 0
  StrCpy $3 0 ; 1 when quoting is needed
  ${If} $1 = 0
    StrCpy $3 1
  ${EndIf}
  ${DoWhile} $2 < $1
    StrCpy $0 $R0 1 $2
    ${If} $0 == " "
    ${OrIf} $0 == "$\t"
    ${OrIf} $0 == '"'
      StrCpy $3 1
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  ${If} $3 = 0
    StrCpy $R1 $R0
  ${Else}
    StrCpy $R1 '"'
    StrCpy $2 0
    StrCpy $3 0 ; backslashes seen and not written yet
    ${DoWhile} $2 < $1
      StrCpy $0 $R0 1 $2
      ${If} $0 == "\"
        IntOp $3 $3 + 1
      ${Else}
        ${If} $0 == '"'
          IntOp $3 $3 * 2
          IntOp $3 $3 + 1
        ${EndIf}
        ${DoWhile} $3 > 0
          StrCpy $R1 "$R1\"
          IntOp $3 $3 - 1
        ${Loop}
        StrCpy $R1 "$R1$0"
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    IntOp $3 $3 * 2
    ${DoWhile} $3 > 0
      StrCpy $R1 "$R1\"
      IntOp $3 $3 - 1
    ${Loop}
    StrCpy $R1 '$R1"'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function ReadCommandLine
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $Relaunch 0
  StrCpy $RelaunchArgs ""
  ; $0 argv, $1 argc, $2 index, $3 address, $4 argument pointer, $5 1 after /ARGS
  System::Call 'kernel32::GetCommandLineW() p .r0'
  System::Call 'shell32::CommandLineToArgvW(p r0, *i .r1) p .r0'
  ${If} $0 P= 0
    Return
  ${EndIf}
  StrCpy $2 1
  StrCpy $5 0
  ${DoWhile} $2 < $1
    IntOp $3 $2 * 8
    IntPtrOp $3 $0 + $3
    System::Call '*$3(p .r4)'
    System::Call 'kernel32::lstrcpynW(w .R0, p r4, i ${NSIS_MAX_STRLEN})'
    ${If} $5 = 1
      Call QuoteArgument
      StrCpy $RelaunchArgs "$RelaunchArgs $R1"
    ${ElseIf} $R0 S== "/ARGS"
      StrCpy $5 1
    ${ElseIf} $R0 S== "/P"
      StrCpy $Passive 1
    ${ElseIf} $R0 S== "/UPDATE"
      StrCpy $Update 1
    ${ElseIf} $R0 S== "/R"
      StrCpy $Relaunch 1
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  System::Call 'kernel32::LocalFree(p r0)'
FunctionEnd

; ---------------------------------------------------------------------------
; The WebView2 runtime, found as Microsoft documents it: the "pv" value of its
; client key, per machine (the 32-bit registry view on 64-bit Windows, then
; the plain path) or per user; missing, empty or "0.0.0.0" means not installed.
; Nothing is downloaded: users may have no link.

!macro READ_WEBVIEW2_VERSION root path
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ClearErrors
    ReadRegStr $0 ${root} "${path}" "pv"
  ${EndIf}
!macroend

Function CheckWebView2
  StrCpy $0 ""
  !insertmacro READ_WEBVIEW2_VERSION HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}"
  !insertmacro READ_WEBVIEW2_VERSION HKLM "SOFTWARE\${WEBVIEW2_CLIENT}"
  !insertmacro READ_WEBVIEW2_VERSION HKCU "Software\${WEBVIEW2_CLIENT}"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nGet the Evergreen Standalone Installer for x64 from$\r$\n${WEBVIEW2_DOWNLOAD}$\r$\n(it can be downloaded on any computer and brought here), install it, then run this setup again. Nothing has been changed." /SD IDOK
    SetErrorLevel ${EXIT_NO_WEBVIEW2}
    Quit
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------
; Waiting for the program. After starting an update the program ends by
; itself; the installer waits for every process running the installed program
; file (matched by its full path) and never ends one. If one is still there
; after a while the user is told: asked to close it (interactive) or told
; that nothing was changed (passive, silent: nothing shown, exit status 4).

!macro DEFINE_WAIT_FOR_PROGRAM prefix
; Pushes a handle of a process that runs $INSTDIR\${PROGRAM_FILE}, or 0.
Function ${prefix}FindRunningProgram
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $6 0
  System::Alloc 16384
  Pop $0
  System::Call 'kernel32::K32EnumProcesses(p r0, i 16384, *i .r1) i .r2'
  ${If} $2 <> 0
    IntOp $1 $1 / 4
    StrCpy $2 0
    ${DoWhile} $2 < $1
      IntOp $3 $2 * 4
      IntPtrOp $3 $0 + $3
      System::Call '*$3(i .r3)'
      ; PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE
      System::Call 'kernel32::OpenProcess(i 0x101000, i 0, i r3) p .r4'
      ${If} $4 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i ${NSIS_MAX_STRLEN}) i .r3'
        ${If} $3 <> 0
        ${AndIf} $5 == "$INSTDIR\${PROGRAM_FILE}"
          StrCpy $6 $4
          ${Break}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r4)'
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
  ${EndIf}
  System::Free $0
  StrCpy $0 $6
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function ${prefix}WaitForProgram
  Push $0
  Push $1
  ${Do}
    Call ${prefix}FindRunningProgram
    Pop $0
    ${If} $0 P= 0
      ${Break}
    ${EndIf}
    DetailPrint "Waiting for ${PRODUCT} to close..."
    System::Call 'kernel32::WaitForSingleObject(p r0, i ${WAIT_MS}) i .r1'
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $1 <> 0 ; still running after the wait
      ${If} $Passive = 1
      ${OrIf} ${Silent}
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running, so it was left as it was. Close it, then run this setup again." /SD IDOK
        SetErrorLevel ${EXIT_STILL_RUNNING}
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running. Close it, then choose Retry." IDRETRY retry
      SetErrorLevel ${EXIT_STILL_RUNNING}
      Quit
      retry:
    ${EndIf}
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro DEFINE_WAIT_FOR_PROGRAM ""
!insertmacro DEFINE_WAIT_FOR_PROGRAM "un."

; ---------------------------------------------------------------------------
; Installing.

Function .onInit
  SetShellVarContext current
  Call ReadCommandLine
  Call CheckWebView2
FunctionEnd

; The directory and finish pages appear only in an interactive install (the
; folder of an update is the installed one).
Function SkipUnlessAsked
  ${If} $Passive = 1
  ${OrIf} $Update = 1
    Abort
  ${EndIf}
  ${If} $Relaunch = 1
    Abort
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  ${If} $Passive = 1
    SetAutoClose true
  ${EndIf}
  Call WaitForProgram

  SetOutPath "$INSTDIR"
  !insertmacro TW_INSTALL_FILES
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; An update keeps the shortcuts as the user left them.
  ${If} $Update = 0
    CreateShortCut "${SHORTCUT}" "$INSTDIR\${PROGRAM_FILE}" "" "$INSTDIR\${PROGRAM_FILE}" 0
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_FILE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInstSuccess
  ${If} $Relaunch = 1
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${PROGRAM_FILE}"$RelaunchArgs'
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------
; Uninstalling: what the installer put there; the user's data (the web view's
; profile under %LOCALAPPDATA%\${APP_IDENTIFIER}) only when asked.

Function un.onInit
  SetShellVarContext current
  StrCpy $Passive 0
  StrCpy $RemoveData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.WaitForProgram
  ${IfNot} ${Silent}
  ${AndIf} $RemoveData = 0
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove your ${PRODUCT} data on this computer (sign-in, settings and cached pages)?" IDNO keep_data
    StrCpy $RemoveData 1
    keep_data:
  ${EndIf}

  !insertmacro TW_REMOVE_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${If} $RemoveData = 1
    RMDir /r "$LOCALAPPDATA\${APP_IDENTIFIER}"
  ${EndIf}
SectionEnd
