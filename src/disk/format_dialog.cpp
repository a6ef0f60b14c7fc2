// The format dialog's model and the "포맷(&F)..." command.
#include "disk/format_dialog.h"

#include "disk/format_volume.h"
#include "platform/format_tool.h"
#include "platform/system_info.h"

namespace kelvara {

namespace {
constexpr uint64_t kFatLimitBytes = 4ull << 30;      // what FAT16 can span
constexpr uint64_t kFat32FloorBytes = 0x2000000ull;  // below this FAT32 has too few clusters

bool IsAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// The disk work busy flag for as long as the command runs.
class DiskWorkFlag {
 public:
  explicit DiskWorkFlag(FrameSink& sink) : sink_(sink) { sink_.SetFrameFlag(FrameFlag::DiskWorkBusy, true); }
  ~DiskWorkFlag() { sink_.SetFrameFlag(FrameFlag::DiskWorkBusy, false); }

 private:
  FrameSink& sink_;
};
}  // namespace

bool FormatDialogModel::Initialise(char letter) {
  DriveProperties drive;
  if (ReadDriveProperties(letter, &drive) != ERROR_SUCCESS) return false;
  Initialise(drive);
  return true;
}

void FormatDialogModel::Initialise(const DriveProperties& drive) {
  drive_ = drive;
  const uint64_t size = drive_.capacityBytes;
  fileSystems_.clear();
  if (size <= kFatLimitBytes) fileSystems_.push_back("FAT");
  if (size > kFat32FloorBytes) fileSystems_.push_back("FAT32");
  fileSystems_.push_back("NTFS");
  SelectFileSystem(0);
  const std::string wanted = FileSystemText(FileSystemForSize(size));
  for (size_t i = 0; i < fileSystems_.size(); ++i)
    if (fileSystems_[i] == wanted) selected_ = static_cast<int>(i);
  label = drive_.label;
}

void FormatDialogModel::SelectFileSystem(int index) {
  if (index >= 0 && index < static_cast<int>(fileSystems_.size())) selected_ = index;
}

FormatVerdict FormatDialogModel::Start() const {
  FormatVerdict verdict;
  std::string why;
  // FAT keeps its label in the OEM code page, which the formatter does not write: plain
  // characters only there.
  const bool fat = FileSystem() != "NTFS";
  if (!ValidVolumeLabel(label, FileSystem(), &why) || (fat && !IsAscii(label))) {
    verdict.message = fat ? "볼륨 레이블이 잘못되었습니다.\n\nFAT 볼륨의 레이블은 영문자, 숫자와 일부 기호로 11자까지 "
                            "쓸 수 있습니다.\n(* ? / \\ | . , ; : + = [ ] < > \" 는 쓸 수 없습니다.)"
                          : "볼륨 레이블이 잘못되었습니다.\n\nNTFS 볼륨의 레이블은 32바이트까지 쓸 수 있습니다.\n"
                            "(* ? / \\ | < > \" : 는 쓸 수 없습니다.)";
    verdict.boxType = kBoxIconInformation;
    verdict.focusLabel = true;
    return verdict;
  }
  verdict.action = FormatVerdict::Action::kConfirm;
  verdict.message = "경고: 포맷하면 이 디스크의 모든 데이터가 지워집니다.\n디스크를 포맷하려면 [확인]을 클릭하고, "
                    "종료하려면 [취소]를 클릭하십시오.";
  verdict.boxType = 0x30;  // the warning icon
  return verdict;
}

std::string FormatDialogModel::CommandLine() const {
  // The label passed the checks above: it holds neither quotes nor backslashes, so quoting it
  // keeps it one argument whatever spaces it has.
  std::string line = std::string("FORMAT.COM ") + drive_.letter + ": /FS:" + FileSystem();
  if (!label.empty()) line += " \"/V:" + label + "\"";
  line += " /Q /X";
  if (GetWindowsVersion().AtLeast(5, 1)) line += " /Y";
  return line;
}

void FormatDialogModel::Run(const std::function<uint32_t(const std::string&)>& runCommand) {
  exitCode_ = runCommand(CommandLine());
}

FormatVerdict FormatDialogModel::Finished() const {
  FormatVerdict verdict;
  if (exitCode_ == 0) {
    verdict.message = "포맷을 완료했습니다.";
    verdict.boxType = kBoxIconInformation;
  } else {
    verdict.message = "포맷을 완료할 수 없습니다.\n\n드라이브를 사용 중인 프로그램이 없는지 확인하여 주시기 바랍니다.\n"
                      "(FORMAT.COM 종료 코드: " + std::to_string(exitCode_) + ")";
    verdict.boxType = kBoxIconStop;
  }
  return verdict;
}

bool FormatSelectedDrive(const DiskOpTarget& target, DiskOpHost& host, const FormatDialogFn& runDialog,
                         FrameSink& sink, const std::function<uint32_t(const std::string&)>& runCommand) {
  if (!host.IsAdminMode()) return false;
  DiskWorkFlag busy(sink);
  if (target.driveLetter < 'A' || target.driveLetter > 'Z' || target.remote) return false;
  if (!host.IsSelectionCurrent(target)) return false;
  FormatDialogModel model;
  if (!model.Initialise(target.driveLetter) || !runDialog) return false;
  runDialog(model, [&] {
    host.RunWorker([&] {
      sink.WaitForBusyPopup();
      model.Run(runCommand);
      EndDiskWork(sink);
    }, kMsgFormatBusy, kMsgBusyTitle);
  });
  return true;
}

}  // namespace kelvara
