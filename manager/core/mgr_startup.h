// The manager's start-up and its server restart rule, without a window: both front-ends
// run the same steps in the same order and show only what these decide.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "manager/core/mgr_flags.h"

class TOpcCfgMgr;

// The first steps: the log channel and its start line, the paths, the manager's folder as
// the current one, the options of OpcMgrParam.ini and the command line, and GENCERT
// (the certificate when missing). False when the process is to end now (exit code 0).
[[nodiscard]] bool MgrStartPaths(const std::vector<std::string>& params, TMgrFlags& flags);
// The data-server manager and ZelOpc.Dat, when it exists (unreadable leaves the list
// empty). True when the file is to be written again as XML (force-XML on a binary file).
[[nodiscard]] bool MgrLoadProjects(TOpcCfgMgr& cfg, const TMgrFlags& flags);
// The check that the registered server is the one beside this manager; shows the boxes
// and, on the user's Yes, starts the registered manager after `releaseInstance`. False
// when the process is to end now. `registeredDir` tells where the registration points.
[[nodiscard]] bool MgrCheckRegistration(std::string& registeredDir, const std::function<void()>& releaseInstance);
// The certificate of GENCERT and of the OPC UA dialog's button, made by the one maker of
// the build (CreateSelfCertificate): empty on success, else the text of the error box.
// On Windows a failure without the OpenSSL program beside the manager says so.
[[nodiscard]] std::string MakeSelfCertificate();
// The server program tmRunUA starts: the one beside the manager.
std::string MgrServerProgram();

// tmRunUA's rule. After a stop the server is started again once the old one has really
// ended (it may take long to finish its work); until then the timer keeps looking,
// bounded, even when it would otherwise try once only. Main thread only.
class TServerRestart {
 public:
  // A stop at `now` (SteadyMs): the restart waits up to endWaitMs for the old server.
  void Stopped(int64_t now, int endWaitMs) { until_ = now + endWaitMs; }
  bool Pending() const { return until_ != 0; }

  struct TStep {
    bool StopTimer = false;  // the timer ends after this tick
    bool Start = false;      // start the server program now
    std::string Error;       // the error box to show (the old server never ended)
  };
  // One tick at `now`, with whether a server instance still lives; reads Enable and
  // KeepUARun of TSysOP.
  [[nodiscard]] TStep Tick(int64_t now, bool instanceRuns);

 private:
  int64_t until_ = 0;  // deadline of the restart after a stop; 0: none
};
