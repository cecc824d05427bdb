// Texts of the manager that both front-ends show: titles, the tray hint, the file filter
// of import and export, and the about box's lines.
#pragma once

inline constexpr const char* kMgrAppTitle = "ZEL OPC 管理器 V3";
inline constexpr const char* kMgrCaption = "ZEL OPC 管理器 V3.5";
inline constexpr const char* kMgrTrayHint = "ZEL Opc 管理器";
inline constexpr const char* kMgrTrayBalloon = "ZEL OPC 管理器在这里继续运行，单击图标打开窗口。";
inline constexpr const char* kMgrTrayShow = "显示 ZEL OPC 管理器";
// "description|pattern", and the default extension of both file dialogs.
inline constexpr const char* kCfgFileFilter = "OPC配置文件(*.opccfg)|*.opccfg";
inline constexpr const char* kCfgFileExt = "opccfg";

inline constexpr const char* kAboutCaption = "关于 ZEL OPC 管理器";
// "x.y.z.kkk" is replaced by the program's version.
inline constexpr const char* kAboutVersionLine = "ZEL OPC 管理器 (版本x.y.z.kkk)";
inline constexpr const char* kAboutMakerLines[] = {"Tarnwell 工业物联网", "版权所有 (C) Tarnwell"};
inline constexpr const char* kAboutWebAddress = "www.zelcloud.example";  // opened with "https://"
