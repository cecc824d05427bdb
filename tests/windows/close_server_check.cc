// Plays the manager's close of a running ZelOpcServer3.exe under Wine (run by
// scripts/test-windows-da.sh while a client holds the server): sends message 1034 to the
// server's window as the manager does after it saved the configuration, and checks that
// the server process ends cleanly (exit code 0) with its clients attached. Prints one
// line per failed check; the exit code is the number of failures.
#include <windows.h>

#include <cstdio>

#include "tests/windows/check_count.h"

namespace {

constexpr UINT kMsgCloseServer = 1034;  // the first user message number + 10

void Run() {
  HWND w = FindWindowW(L"TfrmOpcServer3Main", L"$ZEL_OPC_SERVER3$");
  Check(w != nullptr, "the server's window is there");
  if (!w) return;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  Check(process != nullptr, "the server's process can be watched");
  DWORD_PTR answer = 0;
  // The server answers at once and closes after; bounded so a fault cannot hang the run.
  Check(SendMessageTimeoutW(w, kMsgCloseServer, 0, 0, SMTO_ABORTIFHUNG, 30000, &answer) != 0,
        "the server answers message 1034");
  if (!process) return;
  Check(WaitForSingleObject(process, 60000) == WAIT_OBJECT_0, "the server ends after message 1034");
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process, &code);
  if (code != 0) std::printf("server exit code 0x%08lx\n", static_cast<unsigned long>(code));
  Check(code == 0, "the server ends cleanly with its clients attached");
  CloseHandle(process);
}

}  // namespace

int main() {
  Run();
  return CheckFailures();
}
