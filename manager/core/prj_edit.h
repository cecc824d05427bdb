// One opening of the project editor without a window: the fields it shows, the checks of
// its OK button and the copy back into the project. The Qt and the Win32 editor both fill
// their controls from TPrjEditFields and hand them back here, so each rule exists once.
#pragma once
#include <string>

#include "manager/core/mgr_flags.h"

class TOpcCfgFile;
class TOpcPrj;

// The editor's controls as texts and states.
struct TPrjEditFields {
  std::string Name;      // edtZEL
  std::string Password;  // edtPass
  std::string DispName;  // edtDispName
  std::string Server;    // edtServer
  bool DefServer = true;  // chkDefServer: the built-in login server
  int WriteOpt = 0;       // cbWO's item; -1 shows none (a stored option outside the list)
  bool UseGroup = false;  // chkVarGroup
};

// The fields for `prj`. A project without a display name is given the suggestion after
// the last other project's (or "ZEL" when there is none), stored in the project at once.
TPrjEditFields LoadPrjEdit(const TOpcCfgFile& cfg, TOpcPrj& prj);

// Which control takes the focus after a refused OK.
enum class TPrjEditFocus { Number, DispName };
struct TPrjEditCheck {
  std::string Message;  // empty: every check passed and the dialog closes with OK
  TPrjEditFocus Focus = TPrjEditFocus::Number;
};
// The checks of OK in their order: the number's length and check digit, the display-name
// rule, a duplicate number (unless allowed), a display name another project uses. `prj`
// is the project being edited (it may already be in the list, or not yet).
[[nodiscard]] TPrjEditCheck CheckPrjEdit(const TOpcCfgFile& cfg, const TOpcPrj* prj, const TPrjEditFields& f,
                                         const TMgrFlags& flags);

// Copies the confirmed fields into the project. With the built-in server the custom
// address is cleared; another number, password or server drops the old session first.
void StorePrjEdit(TOpcPrj& prj, const TPrjEditFields& f);
