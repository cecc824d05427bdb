// Texts of the manager that both front-ends show: titles, the tray hint, the file filter
// of import and export, and the about box's lines.
#pragma once

// The part of the manager's --help that both front-ends share (after the usage line).
inline constexpr const char* kMgrHelpOptions =
    "The configuration manager of the ZEL OPC gateway: adds, edits and removes the devices\n"
    "the gateway serves, refreshes their variable lists from the cloud, sets up OPC UA and\n"
    "its certificate, and stops and starts the gateway so that it follows each change.\n"
    "\n"
    "Options are also read one per line from OpcMgrParam.ini beside the program; letter\n"
    "case does not matter, '/' works like '-', other options are ignored.\n"
    "  -ZELID     allow the same device number in more than one device\n"
    "  -XML       always write the project file as XML (converts it at start)\n"
    "  -GENCERT   make the OPC UA certificate when there is none, then end\n"
    "  --help     this text\n"
    "  --version  the program's version\n"
    "\n";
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
