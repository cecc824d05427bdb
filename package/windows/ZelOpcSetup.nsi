; The Windows installer ZelOpcSetup.exe, made on Linux by scripts/build-windows.sh:
;   makensis -DBIN=<folder of the built programs> -DOUT=<setup file> -DVERSION=<a.b.c.d> ZelOpcSetup.nsi
; It puts the programs into Program Files, stops a server that runs (message 1034, as the
; manager does), registers the proxy/stub DLL and the server (the server's own
; -RegServer), creates the data folder, the Start-menu entries and the uninstaller.
;   ZelOpcSetup.exe [/S] [/D=folder]    /S: silent; exit code 0 done, 2 registration failed
;   uninst.exe [/S] [/REMOVEDATA]       the data folder stays unless /REMOVEDATA is given
;                                       (or, not silent, the question is answered yes)
; A 64-bit installer: the programs are 64-bit, so it registers them in the 64-bit registry
; view and loads the 64-bit proxy DLL itself.
Unicode true
Target amd64-unicode
; zlib: a quarter of LZMA's time on every build (the tests make the installer each run),
; for an installer of about 4 MB instead of 2.
SetCompressor zlib

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!ifndef BIN | OUT | VERSION
  !error "BIN, OUT and VERSION must be defined (-DBIN=... -DOUT=... -DVERSION=...)"
!endif

!define PRODUCT "ZEL OPC Server 3"
!define COMPANY "ZEL"
!define MENU "ZEL OPC"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZelOPC3"
!define DATA_NAME "ZelOPC3"  ; below the shared documents folder, as the programs find it
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The manager is built on its own; the installer carries it when the build has it.
!if /FileExists "${BIN}\ZelOpcMgr3.exe"
  !define HAVE_MANAGER
!endif

Name "${PRODUCT}"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\ZelOPC3"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${COMPANY}"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Closes a running server as the manager does (message 1034 to its window) and waits for
; its process to end, so that its files can be replaced or removed.
!macro STOP_SERVER un
Function ${un}StopServer
  FindWindow $0 "TfrmOpcServer3Main" "$$ZEL_OPC_SERVER3$$"
  ${If} $0 = 0
    Return
  ${EndIf}
  DetailPrint "关闭正在运行的 ZelOpcServer3 ..."
  System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
  System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'  ; SYNCHRONIZE
  SendMessage $0 1034 0 0 /TIMEOUT=30000
  ${If} $2 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r2, i 60000) i .r3'
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
FunctionEnd
!macroend
!insertmacro STOP_SERVER ""
!insertmacro STOP_SERVER "un."

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Install"
  Call StopServer
  SetOutPath "$INSTDIR"
  File "${BIN}\ZelOpcServer3.exe"
  File "${BIN}\ZelOpcPS.dll"
  File "${BIN}\ZelDaClient.exe"
  File "${BIN}\ZelLogView.exe"
  File "${BIN}\zelcfg.exe"
  File "${BIN}\config.ini"
  File "${BIN}\certtmpl.cnf"
!ifdef HAVE_MANAGER
  File "${BIN}\ZelOpcMgr3.exe"
!endif
  WriteUninstaller "$INSTDIR\uninst.exe"

  ; The data folder and its certificate folders, as the programs make them at start.
  CreateDirectory "$DOCUMENTS\${DATA_NAME}\cert\self"
  CreateDirectory "$DOCUMENTS\${DATA_NAME}\cert\trust"

  CreateDirectory "$SMPROGRAMS\${MENU}"
!ifdef HAVE_MANAGER
  CreateShortcut "$SMPROGRAMS\${MENU}\ZEL OPC 配置管理器.lnk" "$INSTDIR\ZelOpcMgr3.exe"
!endif
  CreateShortcut "$SMPROGRAMS\${MENU}\卸载 ZEL OPC.lnk" "$INSTDIR\uninst.exe"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\ZelOpcServer3.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninst.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninst.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1

  ; The proxy/stub DLL registers itself (DllRegisterServer), the server with -RegServer;
  ; the server's class entry is what COM activation needs, so it is checked.
  ClearErrors
  RegDLL "$INSTDIR\ZelOpcPS.dll"
  ${If} ${Errors}
    DetailPrint "ZelOpcPS.dll 注册失败"
    SetErrorLevel 2
  ${EndIf}
  ExecWait '"$INSTDIR\ZelOpcServer3.exe" -RegServer' $0
  ReadRegStr $1 HKCR "ZelOpcServer3.ZELOPC\Clsid" ""
  ${If} $1 == ""
    DetailPrint "ZelOpcServer3 注册失败 ($0)"
    SetErrorLevel 2
  ${EndIf}
  GetErrorLevel $0
  ${If} $0 <> 0
    MessageBox MB_OK|MB_ICONSTOP "OPC 服务器注册失败, 请以管理员身份重新安装。" /SD IDOK
  ${EndIf}
SectionEnd

Section "Uninstall"
  Call un.StopServer
  ; The registration goes before the programs that remove it.
  ExecWait '"$INSTDIR\ZelOpcServer3.exe" -UnRegServer'
  UnRegDLL "$INSTDIR\ZelOpcPS.dll"

  Delete "$INSTDIR\ZelOpcServer3.exe"
  Delete "$INSTDIR\ZelOpcPS.dll"
  Delete "$INSTDIR\ZelDaClient.exe"
  Delete "$INSTDIR\ZelLogView.exe"
  Delete "$INSTDIR\zelcfg.exe"
  Delete "$INSTDIR\ZelOpcMgr3.exe"
  Delete "$INSTDIR\config.ini"
  Delete "$INSTDIR\certtmpl.cnf"
  Delete "$INSTDIR\uninst.exe"
  RMDir "$INSTDIR"  ; only when empty: what others put there stays

  Delete "$SMPROGRAMS\${MENU}\ZEL OPC 配置管理器.lnk"
  Delete "$SMPROGRAMS\${MENU}\卸载 ZEL OPC.lnk"
  RMDir "$SMPROGRAMS\${MENU}"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ; Start at logon (the manager's setting) of the user who uninstalls: its programs are gone.
  DeleteRegValue HKCU "${RUN_KEY}" "ZelOpcServerUA"
  DeleteRegValue HKCU "${RUN_KEY}" "ZelOpcServerUA_Mgr"

  ; Configuration, projects, login cache and certificates are the plant's: kept unless asked.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    RMDir /r "$DOCUMENTS\${DATA_NAME}"
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "是否同时删除数据文件夹 $DOCUMENTS\${DATA_NAME} (配置, 项目, 登录缓存和证书)?" IDNO keep
    RMDir /r "$DOCUMENTS\${DATA_NAME}"
    keep:
  ${EndIf}
SectionEnd
