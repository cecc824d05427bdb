// The fixed texts of the server's windows, shared by the Qt and the Win32 front-ends
// (the ones "uiinfo.ini" can replace are in TmyLangString).
#pragma once

inline constexpr const char* kTextCompany = "ZEL 工业数据网关";
inline constexpr const char* kTextFileMenu = "文件";
inline constexpr const char* kTextExitMenu = "退出程序(&x)";
inline constexpr const char* kTextViewServerState = "查看服务器状态";
inline constexpr const char* kTextEnterPassword = "输入密码";
inline constexpr const char* kTextDeletePassword = "删除保存的密码";
inline constexpr const char* kTextModbusGroup = "Modbus TCP Server";
inline constexpr const char* kTextModbusCaption = "ZEL Modbus TCP Server";
inline constexpr const char* kTextClearCounters = "计数器清零";
inline constexpr const char* kTextExportTable = "导出变量地址表";
inline constexpr const char* kTextExportFailed = "导出变量地址表失败:";
inline constexpr const char* kTextWriteError = "写入错误";
// The window's size without menu and status bar, and the Modbus panel's width beside it.
inline constexpr int kMainClientWidth = 369;
inline constexpr int kMainClientHeight = 228;
inline constexpr int kModbusPanelWidth = 200;
// The status window's refresh period and the Modbus counters' period.
inline constexpr int kServerInfoRefreshMs = 1500;
inline constexpr int kModbusCounterMs = 2000;
