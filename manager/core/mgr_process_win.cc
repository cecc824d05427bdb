// The manager's meeting points with the server on Windows: the server's real top-level
// window (found by class and caption, sent message 1034 with a time-out so a hung server
// never blocks the manager for ever), its named mutex, and programs started with
// CreateProcess. A second manager finds the first one's window itself (message 1025).
#include <windows.h>

#include <string>
#include <vector>

#include "common/platform/clock.h"
#include "common/platform/named_mutex.h"
#include "common/platform/win_text.h"
#include "manager/core/mgr_process.h"

namespace {
constexpr const wchar_t* kServerCaption = L"$ZEL_OPC_SERVER3$";
constexpr const wchar_t* kServerCaptionOld = L"OPC_SERVER";

HWND ServerWindow() {
  const std::wstring cls = WideText(kServerWindowClass);
  for (const wchar_t* caption : {kServerCaption, kServerCaptionOld})
    if (HWND w = FindWindowW(cls.c_str(), caption)) return w;
  return nullptr;
}

// A command-line argument as CreateProcess's parser reads it back.
std::wstring Quoted(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}
}  // namespace

std::string ServerWindowCaption() {
  const std::wstring cls = WideText(kServerWindowClass);
  for (const wchar_t* caption : {kServerCaption, kServerCaptionOld})
    if (FindWindowW(cls.c_str(), caption)) return NarrowText(caption);
  return {};
}

bool ServerWindowExists() { return ServerWindow() != nullptr; }

bool CloseServerWindow(int waitMs) {
  const int64_t until = MonotonicMs() + waitMs;
  HWND w = ServerWindow();
  // A server that is still starting holds its mutex before its window exists; left
  // alone it would keep the configuration it read before this save.
  while (!w && NamedMutexHeld(kServerMutexName) && MonotonicMs() < until) {
    Sleep(20);
    w = ServerWindow();
  }
  if (!w) return false;
  DWORD_PTR answer = 0;
  (void)SendMessageTimeoutW(w, kMsgCloseServer, 0, 0, SMTO_ABORTIFHUNG, UINT(waitMs), &answer);
  // The server answers before it closes: the start that follows must not meet it.
  while (NamedMutexHeld(kServerMutexName) && MonotonicMs() < until) Sleep(20);
  return true;
}

bool ServerInstanceRuns() { return NamedMutexHeld(kServerMutexName) || ServerWindowExists(); }

pid_t StartProgram(const std::string& path, const std::vector<std::string>& args) {
  // The system's form of the path: the started program sees it as its command line.
  std::string own = path;
  for (char& c : own)
    if (c == '/') c = '\\';
  const std::wstring exe = WideText(own);
  std::wstring cmd = Quoted(exe);
  for (const std::string& a : args) cmd += L" " + Quoted(WideText(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pid_t(pi.dwProcessId);
}

// Windows keeps no zombies: a started program that ended is gone once its handles are.
void ReapStartedPrograms() {}
