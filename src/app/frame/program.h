// The program's entry steps around the message loop: InitInstance (the launcher, the deployment,
// the driver check, icons and skins, the shrink library, the main frame) and ExitInstance (the
// libraries unloaded and removed from the working folder).
#pragma once
#include <memory>
#include <string>

namespace kelvara {

class Application;
class CMainFrame;

struct ProgramOptions {
  std::string commandLine;  // the arguments as one Windows command line
  bool runStartupWorker = true;
};

class Program {
 public:
  explicit Program(Application& app);
  ~Program();
  // True when the message loop should run; *exitCode is the process's code otherwise.
  bool InitInstance(const ProgramOptions& options, int* exitCode);
  int ExitInstance(int loopResult);
  CMainFrame* Frame() const { return frame_.get(); }

 private:
  struct State;
  Application& app_;
  std::unique_ptr<State> state_;
  std::unique_ptr<CMainFrame> frame_;
  bool running_ = false;
};

}  // namespace kelvara
