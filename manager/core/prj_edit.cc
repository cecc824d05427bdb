// The project editor's opening, checks and copy back, shared by both front-ends.
#include "manager/core/prj_edit.h"

#include "common/config/cfg_file.h"
#include "common/platform/text.h"
#include "manager/core/prj_rules.h"

TPrjEditFields LoadPrjEdit(const TOpcCfgFile& cfg, TOpcPrj& prj) {
  if (prj.DispName.empty()) {
    // The last other project: the caller may have put the new project in the list already.
    std::string base = "ZEL";
    for (auto it = cfg.Prjs.rbegin(); it != cfg.Prjs.rend(); ++it)
      if (it->get() != &prj) {
        base = (*it)->DispName;
        break;
      }
    prj.DispName = NextDisplayName(base);
  }
  TPrjEditFields f;
  f.Name = prj.Name;
  f.Password = prj.Password;
  f.DispName = prj.DispName;
  f.Server = prj.CustServer;
  f.DefServer = prj.CustServer.empty();
  f.WriteOpt = prj.WriteOpt >= 0 && prj.WriteOpt < 3 ? prj.WriteOpt : -1;
  f.UseGroup = prj.UseGroup != 0;
  return f;
}

TPrjEditCheck CheckPrjEdit(const TOpcCfgFile& cfg, const TOpcPrj* prj, const TPrjEditFields& f,
                           const TMgrFlags& flags) {
  if (Utf16Length(f.Name) != 11) return {"设备序号应当是11位！", TPrjEditFocus::Number};
  if (!IsValidDeviceNumber(f.Name)) return {"设备序号错误！", TPrjEditFocus::Number};
  if (std::string msg = CheckDisplayName(f.DispName); !msg.empty()) return {msg, TPrjEditFocus::DispName};
  const std::string current = prj ? prj->Name : std::string();
  if (!flags.AllowDupId && f.Name != current && cfg.FindPrj(f.Name) >= 0)
    return {"设备序号(" + f.Name + ")已经存在，不可重复！", TPrjEditFocus::Number};
  for (const auto& p : cfg.Prjs)
    if (p.get() != prj && p->DispName == f.DispName) return {"设备显示名已经被使用，不可重名！", TPrjEditFocus::DispName};
  return {};
}

void StorePrjEdit(TOpcPrj& prj, const TPrjEditFields& f) {
  const std::string server = f.DefServer ? std::string() : f.Server;
  // Before any field changes: the session is found by the old number and display name.
  if (ChangesLogin(prj, f.Name, f.Password, server)) DropSession(prj);
  prj.DispName = f.DispName;
  prj.CustServer = server;
  prj.Name = f.Name;
  prj.Password = f.Password;
  if (f.WriteOpt >= 0) prj.WriteOpt = f.WriteOpt;
  prj.UseGroup = f.UseGroup ? 1 : 0;
}
