; The Velmo Hub installer: a per-machine install of the installed Windows folder.
;
;   makensis -DVERSION=0.1.0 -DSOURCE_DIR=<installed folder> -DUNINSTALL_LIST=<file> \
;            -DICON=<icon.ico> -DOUT_FILE=<exe> installer.nsi
;
; UNINSTALL_LIST is written by uninstall_list.sh from the same folder.
;
; Switches (the shell starts updates with all three):
;   /P       passive: progress shown, no questions
;   /UPDATE  update of an existing installation: waits for a running velmo-hub.exe to end, then
;            replaces the program files; the data folder and hub.env are never touched
;   /R       starts the program again when done, as the logged-on user and not elevated
; Without switches it is an ordinary interactive install.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!ifndef VERSION
  !error "VERSION is required"
!endif
!ifndef SOURCE_DIR
  !error "SOURCE_DIR is required"
!endif
!ifndef UNINSTALL_LIST
  !error "UNINSTALL_LIST is required"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "VelmoHubSetup-${VERSION}.exe"
!endif

!define PRODUCT "Velmo Hub"
!define PUBLISHER "ostrel"
!define EXE "velmo-hub.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; How long an update waits for the running program to end after the program started it.
!ifndef WAIT_SECONDS
  !define WAIT_SECONDS 60
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING

Var Passive
Var Update
Var Relaunch

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipInPassive
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipInPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipInPassive
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgramAsUser
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "English"

; Leaves 1 on the stack when a process named velmo-hub.exe runs, else 0.
Function ProgramIsRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $4 0
  ; TH32CS_SNAPPROCESS
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0'
  ${If} $0 P<> -1
    ; PROCESSENTRY32W on x64 is 568 bytes; szExeFile starts at byte 44.
    System::Alloc 568
    Pop $1
    System::Call '*$1(i 568)'
    System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
    ${DoWhile} $2 <> 0
      IntPtrOp $3 $1 + 44
      System::Call '*$3(&w260 .r3)'
      ${If} $3 == "${EXE}"
        StrCpy $4 1
        ${Break}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
    ${Loop}
    System::Free $1
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Starts the installed program with the rights of the logged-on user. The installer runs
; elevated; a program started through Explorer runs under Explorer's own, unelevated token.
Function StartProgramAsUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE}"'
FunctionEnd

Function SkipInPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ${GetParameters} $0
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $Relaunch 0
  ClearErrors
  ${GetOptions} $0 "/P" $1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/UPDATE" $1
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/R" $1
  ${IfNot} ${Errors}
    StrCpy $Relaunch 1
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

Section "Velmo Hub" SecMain
  SectionIn RO
  ${If} $Update == 1
    ; The program ends by itself once it has started the update; give it time to end the hub
    ; server's processes, whose files are about to be replaced.
    DetailPrint "Esperando a que Velmo Hub se cierre..."
    StrCpy $R0 0
    ${Do}
      Call ProgramIsRunning
      Pop $R1
      ${If} $R1 == 0
        ${Break}
      ${EndIf}
      ${If} $R0 >= ${WAIT_SECONDS}
        DetailPrint "Velmo Hub sigue abierto; no se actualizó nada."
        SetErrorLevel 3
        ${IfNot} $Passive == 1
          MessageBox MB_ICONSTOP "Velmo Hub sigue abierto. Ciérralo y vuelve a intentarlo."
        ${EndIf}
        Quit
      ${EndIf}
      Sleep 1000
      IntOp $R0 $R0 + 1
    ${Loop}
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File /r "${SOURCE_DIR}\*.*"
  ; The folder of the hub server's launcher, which the shell starts from here.
  CreateDirectory "$INSTDIR\app-image\Velmo Hub"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function .onInstSuccess
  ${If} $Relaunch == 1
    Call StartProgramAsUser
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

; Removes the program, never the restaurant's data: the data folder (with hub.env, the database
; and the backups) lives outside the program folder and stays where it is.
Section "Uninstall"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The logon entry that the program wrote for the user who runs it.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  !include "${UNINSTALL_LIST}"
  ; The hub server's own folder, with whatever an older version put there.
  RMDir /r "$INSTDIR\app-image"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
