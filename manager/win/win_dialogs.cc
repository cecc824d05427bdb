// TfrmNetPrjEditor, TfrmOpcUA and TfrmAboutDlg on Win32: layouts in dialog units, the
// controls' ids from mgr_ids.h; what OK does is decided in manager/core.
#include "manager/win/win_dialogs.h"

#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/config/cfg_file.h"
#include "common/helpers/file_helpers.h"
#include "common/helpers/message_boxes.h"
#include "common/helpers/strings.h"
#include "common/platform/text.h"
#include "manager/core/mgr_startup.h"
#include "manager/core/mgr_texts.h"
#include "manager/core/opcua_form.h"
#include "manager/core/prj_edit.h"
#include "manager/win/mgr_ids.h"
#include "manager/win/win_ui.h"

namespace {
// EM_SETLIMITTEXT counts characters, here UTF-16 units, not bytes.
void Limit(HWND dlg, int id, int units) { SendDlgItemMessageW(dlg, id, EM_SETLIMITTEXT, WPARAM(units), 0); }
void Stars(HWND dlg, int id) { SendDlgItemMessageW(dlg, id, EM_SETPASSWORDCHAR, WPARAM(L'*'), 0); }

// The order matches the Qt editor's combo box: an item's index is the project's write option.
constexpr const char* kWriteOptions[] = {"高[默认值] (合并所有的写)", "低 (只合并相同的写)", "无"};

class TPrjEditor : public TWinDialog {
 public:
  // Unlike the reused Qt editor, a new dialog is built for each edit, bound to one project by
  // reference.
  TPrjEditor(TOpcCfgFile& cfg, TMgrFlags& flags, TOpcPrj& prj)
      : TWinDialog("ZEL设备编辑器", 262, 232), cfg_(cfg), flags_(flags), prj_(prj) {}

 private:
  // Positions and sizes are in dialog units. For a drop-down-list combo box, the height, here 60,
  // is the height of its open list.
  std::vector<TCtl> Controls() override {
    return {
        Label(0, "设备序号(11位数字)", 7, 7, 248),
        Edit(idEdtZEL, 7, 18, 120, ES_NUMBER),
        Label(0, "设备密码", 7, 36, 248),
        Edit(idEdtPass, 7, 47, 120, ES_PASSWORD),
        Label(0, "设备显示名(也是OPC的变量组名,整个系统中不可重复)", 7, 65, 248),
        Edit(idEdtDispName, 7, 76, 120),
        Check(idChkDefServer, "使用系统内置的登录服务器", 7, 96, 248),
        Group(idGrpCustomServer, "自定义登录服务器", 7, 110, 248, 44),
        Edit(idEdtServer, 14, 122, 234),
        Label(idLbServerNote, "(服务器地址需要以http或https开头)", 14, 139, 234),
        Check(idChkNoRefresh, "确认后不自动刷新", 7, 160, 248),
        Label(0, "写优化级别:", 7, 177, 52),
        {L"COMBOBOX", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, idCbWO, 60, 175, 130, 60},
        Check(idChkVarGroup, "使用设备中的变量组当作OPC的下级变量组", 7, 193, 248),
    };
  }

  void Loaded() override {
    HWND h = Hwnd();
    Limit(h, idEdtZEL, 11);
    Limit(h, idEdtPass, 15);
    Limit(h, idEdtDispName, 15);
    Stars(h, idEdtPass);
    // The list is filled before CB_SETCURSEL below, which could not select an index that does not
    // yet exist.
    for (const char* o : kWriteOptions) SendDlgItemMessageW(h, idCbWO, CB_ADDSTRING, 0, LPARAM(W(o).c_str()));
    // Here the check box follows the manager's flag, the reverse of the Qt editor, which reads the
    // flag from its box.
    SetChecked(h, idChkNoRefresh, flags_.NoAutoRefresh);
    const TPrjEditFields f = LoadPrjEdit(cfg_, prj_);
    SetControlText(h, idEdtServer, f.Server);
    SetControlText(h, idEdtZEL, f.Name);
    SetControlText(h, idEdtPass, f.Password);
    // An index outside the list makes CB_SETCURSEL clear the selection, so no item is shown.
    SendDlgItemMessageW(h, idCbWO, CB_SETCURSEL, WPARAM(f.WriteOpt), 0);
    SetChecked(h, idChkDefServer, f.DefServer);
    SetChecked(h, idChkVarGroup, f.UseGroup);
    SetControlText(h, idEdtDispName, f.DispName);
    UpdateServerGroup();
    FocusControl(h, idEdtZEL);
  }

  // On Win32 a group box does not contain its controls; they are siblings on the dialog. Each
  // control is therefore enabled or disabled one by one.
  void UpdateServerGroup() {
    const bool custom = !Checked(Hwnd(), idChkDefServer);
    for (int id : {idGrpCustomServer, idEdtServer, idLbServerNote}) EnableControl(Hwnd(), id, custom);
  }

  TPrjEditFields Fields() const {
    HWND h = Hwnd();
    TPrjEditFields f;
    f.Name = ControlText(h, idEdtZEL);
    f.Password = ControlText(h, idEdtPass);
    f.DispName = ControlText(h, idEdtDispName);
    f.Server = ControlText(h, idEdtServer);
    f.DefServer = Checked(h, idChkDefServer);
    // CB_GETCURSEL returns CB_ERR, -1, when no item is selected.
    f.WriteOpt = int(SendDlgItemMessageW(h, idCbWO, CB_GETCURSEL, 0, 0));
    f.UseGroup = Checked(h, idChkVarGroup);
    return f;
  }

  void Command(int id, int code) override {
    if (id == idChkDefServer && code == BN_CLICKED) UpdateServerGroup();
    // As in the Qt editor, the flag changes at the click, before OK or Cancel.
    if (id == idChkNoRefresh && code == BN_CLICKED) flags_.NoAutoRefresh = Checked(Hwnd(), idChkNoRefresh);
    // Same rule as the Qt focus-out filter: leaving a filled device number with an empty display
    // name suggests "ZEL".
    if (id == idEdtZEL && code == EN_KILLFOCUS && ControlText(Hwnd(), idEdtDispName).empty() &&
        !ControlText(Hwnd(), idEdtZEL).empty())
      SetControlText(Hwnd(), idEdtDispName, "ZEL");
  }

  void OkClicked() override {
    const TPrjEditFields f = Fields();
    // The fields read once are both checked and stored. The project changes only when the check
    // passes, just before the dialog ends with IDOK.
    const TPrjEditCheck check = CheckPrjEdit(cfg_, &prj_, f, flags_);
    if (check.Message.empty()) {
      StorePrjEdit(prj_, f);
      End(IDOK);
      return;
    }
    // Focus goes to the display name when the check names it, and to the device number otherwise.
    FocusControl(Hwnd(), check.Focus == TPrjEditFocus::DispName ? idEdtDispName : idEdtZEL);
    ErrorBox(check.Message);
  }

  TOpcCfgFile& cfg_;
  TMgrFlags& flags_;
  TOpcPrj& prj_;
};

class TOpcUaDlg : public TWinDialog {
 public:
  // A new dialog is made per opening, so autoStartFound_ always describes the current opening.
  TOpcUaDlg() : TWinDialog("OPCUA 服务器设置", 268, 252) {}

 private:
  std::vector<TCtl> Controls() override {
    return {
        Check(idChkEnable, "启用OPCUA服务器", 7, 7, 254),
        Group(idGrpUA, "", 7, 20, 254, 160),
        Label(idLbPort, "网络端口(TCP,默认4866)", 14, 33, 110),
        Edit(idEdtPort, 128, 31, 50, ES_NUMBER),
        Check(idChkAutoStart, "开机自启动", 14, 49, 240),
        Check(idChkKeepUARun, "始终保持OPCUA服务器运行", 26, 62, 228),
        Check(idChkClosePass, "关闭服务器需要输入密码:", 14, 77, 112),
        Edit(idEdtClosePass, 128, 76, 50, ES_NUMBER),
        Check(idChkDispAddFolder, "给变量显示名添加文件夹前缀", 14, 93, 240),
        Check(idChkUserPass, "启用OPCUA用户名/密码", 14, 107, 240),
        Group(idGrpUserPass, "", 14, 119, 240, 52),
        Label(idLbUser, "用户名", 21, 133, 34),
        Edit(idEdtUAUser, 58, 131, 140),
        Label(idLbPass, "密码", 21, 152, 34),
        Edit(idEdtUAPass, 58, 150, 140, ES_PASSWORD),
        Check(idChkPassShow, "显示", 204, 151, 44),
        Button(idBtnGenCert, "重新生成SSL证书", 7, 186, 90),
        Label(idLbTrustNote,
              "客户端证书：被拒绝的证书存于数据目录的 cert/rejected，移入 cert/trust 后即被信任（无需重启）。", 7,
              205, 254, 20),
    };
  }

  void Loaded() override {
    HWND h = Hwnd();
    Limit(h, idEdtPort, 5);
    Limit(h, idEdtClosePass, 8);
    Limit(h, idEdtUAUser, 100);
    Limit(h, idEdtUAPass, 100);
    Stars(h, idEdtUAPass);
    // LoadOpcUaForm also sets autoStartFound_, which OkClicked passes to ConfirmOpcUaForm.
    ShowForm(LoadOpcUaForm(autoStartFound_));
    SetChecked(h, idChkPassShow, false);
  }

  TOpcUaForm Form() const {
    HWND h = Hwnd();
    TOpcUaForm f;
    f.Enable = Checked(h, idChkEnable);
    f.Port = ControlText(h, idEdtPort);
    f.AutoStart = Checked(h, idChkAutoStart);
    f.KeepUARun = Checked(h, idChkKeepUARun);
    f.ClosePassOn = Checked(h, idChkClosePass);
    f.ClosePass = ControlText(h, idEdtClosePass);
    f.DispAddFolder = Checked(h, idChkDispAddFolder);
    f.UserPassOn = Checked(h, idChkUserPass);
    f.User = ControlText(h, idEdtUAUser);
    f.Pass = ControlText(h, idEdtUAPass);
    return f;
  }

  // The controls as `f` has them, with the visibility rules: grpUA with chkEnable, the
  // close password with its box, grpUserPass with chkUserPass, KeepUARun with autostart.
  void ShowForm(const TOpcUaForm& f) {
    // Hidden Win32 group boxes do not hide the controls drawn over them, so every control inside
    // grpUA or grpUserPass is hidden one by one.
    HWND h = Hwnd();
    SetChecked(h, idChkEnable, f.Enable);
    SetControlText(h, idEdtPort, f.Port);
    SetChecked(h, idChkAutoStart, f.AutoStart);
    SetChecked(h, idChkKeepUARun, f.KeepUARun);
    SetChecked(h, idChkClosePass, f.ClosePassOn);
    SetControlText(h, idEdtClosePass, f.ClosePass);
    SetChecked(h, idChkDispAddFolder, f.DispAddFolder);
    SetChecked(h, idChkUserPass, f.UserPassOn);
    SetControlText(h, idEdtUAUser, f.User);
    SetControlText(h, idEdtUAPass, f.Pass);
    EnableControl(h, idChkKeepUARun, f.AutoStart);
    for (int id : {idGrpUA, idLbPort, idEdtPort, idChkAutoStart, idChkKeepUARun, idChkClosePass, idChkDispAddFolder,
                   idChkUserPass})
      ShowControl(h, id, f.Enable);
    // The close password field shows only when OPC UA is on and its own box is checked. For
    // example, Enable true with ClosePassOn false hides it.
    ShowControl(h, idEdtClosePass, f.Enable && f.ClosePassOn);
    for (int id : {idGrpUserPass, idLbUser, idEdtUAUser, idLbPass, idEdtUAPass, idChkPassShow})
      ShowControl(h, id, f.Enable && f.UserPassOn);
  }

  void Command(int id, int code) override {
    // Only button clicks matter. Form() then reads the boxes with the state the click just gave
    // them.
    if (code != BN_CLICKED) return;
    TOpcUaForm f = Form();
    switch (id) {
      case idChkEnable:
      case idChkUserPass: ShowForm(f); break;
      case idChkClosePass:
        // The core rule may change other fields, so the whole form is redrawn from the result.
        ApplyClosePass(f);
        ShowForm(f);
        break;
      case idChkAutoStart:
        ApplyAutoStart(f);
        ShowForm(f);
        break;
      case idChkPassShow:
        // A password character of 0 shows the text plainly. The repaint makes the switch visible
        // at once.
        SendDlgItemMessageW(Hwnd(), idEdtUAPass, EM_SETPASSWORDCHAR, Checked(Hwnd(), idChkPassShow) ? 0 : WPARAM(L'*'),
                            0);
        InvalidateRect(GetDlgItem(Hwnd(), idEdtUAPass), nullptr, TRUE);
        break;
      case idBtnGenCert: {
        const std::string result = MakeSelfCertificate();
        if (result.empty()) InfoBox("证书成功生成");
        else ErrorBox(result);
        break;
      }
      default: break;
    }
  }

  // Same flow as the Qt dialog: check, redraw, focus the named field, show the message. Only Ok or
  // Cancel ends the dialog.
  void OkClicked() override {
    TOpcUaForm f = Form();
    const TOpcUaConfirm r = ConfirmOpcUaForm(f, autoStartFound_);
    ShowForm(f);
    if (r.Focus == TOpcUaFocus::Port) FocusControl(Hwnd(), idEdtPort);
    if (r.Focus == TOpcUaFocus::ClosePass) FocusControl(Hwnd(), idEdtClosePass);
    if (!r.Message.empty()) ErrorBox(r.Message);
    if (r.Outcome == TOpcUaOutcome::Ok) End(IDOK);
    else if (r.Outcome == TOpcUaOutcome::Cancel) End(IDCANCEL);
  }

  bool autoStartFound_ = false;  // the server's Run value as found at this opening
};

class TAboutDlg : public TWinDialog {
 public:
  TAboutDlg() : TWinDialog(kAboutCaption, 200, 104) { ShowCancel = false; }

 private:
  // These ids are local to this dialog; the values start at 11.
  enum { idVersion = 11, idMaker1, idMaker2, idLink };
  std::vector<TCtl> Controls() override {
    return {
        {L"STATIC", ReplaceAll(kAboutVersionLine, "x.y.z.kkk", FileVersionText()), SS_CENTER, idVersion, 7, 8, 186, 12},
        {L"STATIC", kAboutMakerLines[0], SS_CENTER, idMaker1, 7, 26, 186, 10},
        {L"STATIC", kAboutMakerLines[1], SS_CENTER, idMaker2, 7, 38, 186, 10},
        // A notifying static: a click opens the address.
        {L"STATIC", kAboutWebAddress, SS_CENTER | SS_NOTIFY, idLink, 7, 54, 186, 10},
    };
  }
  void Command(int id, int code) override {
    if (id == idLink && code == STN_CLICKED)
      ShellExecuteW(Hwnd(), L"open", W(std::string("https://") + kAboutWebAddress).c_str(), nullptr, nullptr,
                    SW_SHOWNORMAL);
  }
};
}  // namespace

// Modal on owner. The project is changed only when the dialog ends with IDOK.
bool WinEditProject(HWND owner, TOpcCfgFile& cfg, TMgrFlags& flags, TOpcPrj& prj) {
  TPrjEditor dlg(cfg, flags, prj);
  return dlg.Run(owner) == IDOK;
}

// True only when the OPC UA settings were confirmed with OK.
bool WinEditOpcUa(HWND owner) {
  TOpcUaDlg dlg;
  return dlg.Run(owner) == IDOK;
}

void WinShowAbout(HWND owner) {
  TAboutDlg dlg;
  (void)dlg.Run(owner);
}
