// One opening of the OPC UA settings dialog without a window: the fields it shows, the
// rules of its check boxes, and the OK sequence (checks, autostart, the [OPCUA] section of
// config.ini, TSysOP). The Qt and the Win32 dialog fill their controls from TOpcUaForm,
// hand it back on OK and show what comes back, so each rule exists once.
#pragma once
#include <string>

inline constexpr const char* kDefaultClosePass = "807295";

// The dialog's controls as texts and states.
struct TOpcUaForm {
  bool Enable = false;         // chkEnable
  std::string Port;            // edtPort
  bool AutoStart = false;      // chkAutoStart
  bool KeepUARun = false;      // chkKeepUARun (enabled only with AutoStart)
  bool ClosePassOn = false;    // chkClosePass
  std::string ClosePass;       // edtPass
  bool DispAddFolder = false;  // chkDispAddFolder
  bool UserPassOn = false;     // chkUserPass
  std::string User;            // edtUAUser
  std::string Pass;            // edtUAPass
};

// Reads the autostart state (remembered in `autoStartFound` for the OK) and fills the
// fields from TSysOP; KeepUARun := 0 when autostart is not found, Port 0 reads as 4866.
TOpcUaForm LoadOpcUaForm(bool& autoStartFound);
// chkClosePass: a checked box with an empty field gets the default close password.
void ApplyClosePass(TOpcUaForm& f);
// chkAutoStart: unchecked, it unchecks KeepUARun too.
void ApplyAutoStart(TOpcUaForm& f);

enum class TOpcUaOutcome { Ok, Cancel, StayOpen };
enum class TOpcUaFocus { None, Port, ClosePass };
struct TOpcUaConfirm {
  TOpcUaOutcome Outcome = TOpcUaOutcome::Ok;
  std::string Message;  // the error box to show first; empty for none
  TOpcUaFocus Focus = TOpcUaFocus::None;
};
// OK clicked: trims the user fields, refuses a user-password box without a user (and
// unchecks it), a bad port of an enabled server and an empty close password, changes the
// Run values when they differ from the opening, and writes [OPCUA] to g_CfgFileName.
// `f` comes back as the controls are to show it.
[[nodiscard]] TOpcUaConfirm ConfirmOpcUaForm(TOpcUaForm& f, bool autoStartFound);
