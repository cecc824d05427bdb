// ZelOpcMgr3.exe: the configuration manager on Windows. One instance per user session: a
// second start posts message 1025 to the running manager's window and ends.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "common/helpers/message_boxes.h"
#include "common/helpers/program_info.h"
#include "common/platform/named_mutex.h"
#include "common/platform/win_text.h"
#include "manager/core/mgr_process.h"
#include "manager/core/mgr_texts.h"
#include "manager/win/mgr_ids.h"
#include "manager/win/win_main_window.h"
#include "manager/win/win_ui.h"

namespace {
// The text printed for the help option, with the shared option lines inserted after the usage
// line.
const std::string kManagerHelp =
    std::string("Usage: ZelOpcMgr3.exe [-ZELID] [-XML] [-GENCERT]\n") + kMgrHelpOptions +
    "The data folder is the shared documents folder + \\ZelOPC3. ZelOpcServer3.exe is\n"
    "started from the manager's own folder.\n";

// The arguments as UTF-8: main's argv is in the ANSI code page, which cannot hold every
// path.
std::vector<std::string> Utf8Arguments() {
  std::vector<std::string> out;
  int n = 0;
  // CommandLineToArgvW returns null on failure; the manager then runs with no arguments. The array
  // must be freed with LocalFree, done after copying.
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return out;
  for (int i = 0; i < n; ++i) out.push_back(NarrowText(wide[i]));
  LocalFree(wide);
  return out;
}
}  // namespace

int main() {
  const std::vector<std::string> args = Utf8Arguments();
  // Builds a C-style argv of pointers into args, ending with null. args must stay alive while argv
  // is used.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // A help or version request is answered here, and the program ends with code 0.
  if (AnswerInfoOption(int(args.size()), argv.data(), "ZelOpcMgr3", kManagerHelp)) return 0;

  // Held in a unique_ptr so the release callback below can free the mutex before another manager
  // is started.
  auto instance = std::make_unique<TNamedMutex>();
  if (!instance->Acquire(kMgrMutexName)) {
    // The running manager's window is found by its class name. If none is found, this start simply
    // ends.
    if (HWND other = FindWindowW(kMgrWindowClassW, nullptr)) PostMessageW(other, kMsgShowManager, 0, 0);
    return 0;
  }
  // Registers the tree view and the standard control classes before any window uses them.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_TREEVIEW_CLASSES | ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
  SetApplicationTitle(kMgrAppTitle);
  (void)SetMessageBoxes(std::make_unique<TWinBoxes>());
  try {
    TWinMgrMain form;
    if (!form.Create()) return 0;
    // Drops argv[0], the program path. The guard keeps begin() + 1 from passing the end when the
    // list is empty.
    const std::vector<std::string> params(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (!form.Startup(params, [&instance] { instance.reset(); })) return 0;
    return form.Run();
  } catch (const std::exception& e) {
    ErrorBox(e.what());
    return 0;
  }
}
