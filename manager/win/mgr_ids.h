// The command and control ids of the manager's Win32 windows, and the dialog captions by
// which they are found. The windows use them; so do the checks that drive the windows
// through their messages under Wine.
#pragma once

// Main window: menu items, buttons and controls (WM_COMMAND ids).
enum TMgrCmd : int {
  cmdImportCfg = 101,
  cmdExportCfg,
  cmdExit,
  cmdAbout,
  cmdPrjAddNet,
  cmdPrjSetting,
  cmdPrjDel,
  cmdUpdateAllPrj,
  cmdForceUpdateAllPrj,
  cmdOpcUA,
  cmdStartUA,
  cmdOpenOpcFileDir,
  cmdOpenAppDir,
  cmdStopServer,
  cmdTrayShow,
  idPrjTree = 201,
  idGrpServer,
  idImgServer,
  idBtnAddNet,
  idBtnUpdateAll,
};

// Project editor.
enum TPrjEditorId : int {
  idEdtZEL = 301,
  idEdtPass,
  idEdtDispName,
  idChkDefServer,
  idGrpCustomServer,
  idEdtServer,
  idLbServerNote,
  idChkNoRefresh,
  idCbWO,
  idChkVarGroup,
};

// OPC UA settings.
enum TOpcUaId : int {
  idChkEnable = 401,
  idGrpUA,
  idEdtPort,
  idChkAutoStart,
  idChkKeepUARun,
  idChkClosePass,
  idEdtClosePass,
  idChkDispAddFolder,
  idChkUserPass,
  idGrpUserPass,
  idEdtUAUser,
  idEdtUAPass,
  idChkPassShow,
  idBtnGenCert,
  idLbTrustNote,
  idLbPort,
  idLbUser,
  idLbPass,
};

// The notification-area icon's callback message to the main window (lParam: the mouse
// message).
inline constexpr unsigned kMsgMgrTray = 0x8000 + 1;  // WM_APP + 1

inline constexpr const wchar_t* kPrjEditorCaption = L"ZEL设备编辑器";
inline constexpr const wchar_t* kOpcUaCaption = L"OPCUA 服务器设置";
inline constexpr const wchar_t* kMgrWindowClassW = L"TfrmOpcMgr3Main";
