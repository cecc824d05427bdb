// The control and command ids of the server's Win32 windows, and its own window
// messages: the window code and the checks that drive it under Wine share them.
#pragma once

// The main window's controls.
inline constexpr int kIdAppLabel = 1001;
inline constexpr int kIdCompanyLabel = 1002;
inline constexpr int kIdMessageLabel = 1003;
inline constexpr int kIdOpcDaLabel = 1004;
inline constexpr int kIdOpcUaLabel = 1005;
inline constexpr int kIdStatusButton = 1006;  // "查看服务器状态"
inline constexpr int kIdStatusBar = 1007;
// The Modbus window's controls, in the main window's right panel.
inline constexpr int kIdModbusGroup = 1101;
inline constexpr int kIdModbusStart = 1102;     // st1
inline constexpr int kIdModbusCounters = 1103;  // stRW
inline constexpr int kIdModbusClear = 1104;
inline constexpr int kIdModbusExport = 1105;
// Menu commands: "退出程序(&x)" of the window's and the tray's menu.
inline constexpr int kCmdExit = 2001;
// The status window's controls and row menu.
inline constexpr int kIdInfoGrid = 3001;
inline constexpr int kIdInfoMemo = 3002;
inline constexpr int kIdInfoRefresh = 3003;
inline constexpr int kIdInfoClose = 3004;
inline constexpr int kCmdEnterPassword = 3101;
inline constexpr int kCmdDeletePassword = 3102;

inline constexpr const char* kServerInfoClass = "TfrmServerInfo";
// The tray icon's notifications to the main window (WM_APP + 2; lParam: the mouse message).
inline constexpr unsigned kMsgTrayIcon = 0x8000 + 2;
