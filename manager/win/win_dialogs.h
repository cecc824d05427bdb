// The manager's Win32 dialogs: the project editor, the OPC UA settings and the about box.
// They fill their controls from the core's fields and hand them back on OK
// (manager/core/prj_edit.h, opcua_form.h); every check and every write is the core's.
// Main thread only.
#pragma once
#include <windows.h>

#include "manager/core/mgr_flags.h"

class TOpcCfgFile;
class TOpcPrj;

// True when the user confirmed and `prj` was updated. The "no automatic refresh" box
// keeps its state from one opening to the next, as the manager's flag.
[[nodiscard]] bool WinEditProject(HWND owner, TOpcCfgFile& cfg, TMgrFlags& flags, TOpcPrj& prj);
// True when closed with OK (the [OPCUA] section was written).
[[nodiscard]] bool WinEditOpcUa(HWND owner);
void WinShowAbout(HWND owner);
