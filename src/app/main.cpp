// Kelvara.exe: the program a person starts. Chooses the machine root (--root DIR or KELVARA_ROOT;
// the system root /var/lib/kelvara otherwise, which needs root as the original needs an
// administrator), then runs InitInstance, the message loop and ExitInstance.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/frame/application.h"
#include "app/frame/program.h"
#include "app/frame/startup_launcher.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/text_drawing.h"
#include "securevol/secure_memory.h"

namespace {

constexpr char kSystemRoot[] = "/var/lib/kelvara";

// Takes "--root DIR" off the front of the arguments (it is not part of the program's own command
// line, which is compared exactly) and makes it the machine root of this process and its children.
std::vector<char*> TakeRootOption(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  int i = 1;
  if (argc >= 3 && std::strcmp(argv[1], "--root") == 0) {
    std::error_code ec;
    std::string root = std::filesystem::absolute(argv[2], ec).string();
    ::setenv("KELVARA_ROOT", root.c_str(), 1);
    i = 3;
  }
  for (; i < argc; ++i) rest.push_back(argv[i]);
  rest.push_back(nullptr);
  return rest;
}

// Empty when this user may run the program on the chosen root, else why not.
QString RootProblem() {
  const char* env = std::getenv("KELVARA_ROOT");
  if (!env || !*env) {
    if (::geteuid() != 0)
      return QString::fromUtf8(
          "Kelvara는 관리자(root) 권한이 필요합니다.\n\n"
          "sudo 또는 pkexec로 실행하거나, --root 폴더로 개인 머신 루트를 지정하십시오.\n"
          "(Kelvara needs root on the system root /var/lib/kelvara.)");
    ::setenv("KELVARA_ROOT", kSystemRoot, 1);
    return QString();
  }
  struct stat st{};
  if (::stat(env, &st) == 0 && st.st_uid != ::geteuid())
    return QString::fromUtf8("머신 루트 %1 의 소유자가 아닙니다.\n(The machine root belongs to another user.)")
        .arg(QString::fromLocal8Bit(env));
  return QString();
}

}  // namespace

int main(int argc, char** argv) {
  // The program holds passwords and key material: none of it may end up in a core file.
  kelvara::DisableCoreDumps();
  std::vector<char*> args = TakeRootOption(argc, argv);
  int qtArgc = static_cast<int>(args.size()) - 1;
  QApplication qapp(qtArgc, args.data());
  QApplication::setQuitOnLastWindowClosed(false);
  kelvara::InstallKoreanFaceSubstitution();

  QString problem = RootProblem();
  if (!problem.isEmpty()) {
    kelvara::ShowMessage(nullptr, problem, QString(), kelvara::MB_OK | kelvara::MB_ICONERROR);
    return 1;
  }

  kelvara::Application app;
  kelvara::Program program(app);
  kelvara::ProgramOptions options;
  // The command line after Qt has taken its own options (-platform and the like).
  options.commandLine = kelvara::CommandLineFromArguments(qtArgc, args.data());
  int exitCode = 0;
  if (!program.InitInstance(options, &exitCode)) return program.ExitInstance(exitCode);
  int result = QApplication::exec();
  return program.ExitInstance(result);
}
