// The shrink dialog over ShrinkDialogModel, its two workers and the shrink command.
#include "app/dialogs/shrink_dialog.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <climits>
#include <memory>

#include "app/dark_edit.h"
#include "app/dialogs/dialog_support.h"
#include "app/dialogs/up_down.h"
#include "app/frame/application.h"
#include "app/frame/busy_popup.h"
#include "app/frame/main_frame.h"
#include "app/frame/window_messages.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/skin_button.h"
#include "disk/classification.h"
#include "disk/disk_operation.h"
#include "disk/inventory.h"
#include "platform/message_catalogue.h"
#include "platform/mount_manager.h"

namespace kelvara {

namespace {
constexpr uint32_t kMsgTitle = 370, kMsgTotal = 371, kMsgMaximum = 372, kMsgAmount = 373;
constexpr uint32_t kMsgSizeAfter = 374, kMsgNote = 375, kMsgQuerying = 376, kMsgTooMuch = 377, kMsgNothing = 378;
constexpr uint32_t kMsgShrinking = 379, kMsgFailed = 380;
constexpr int kQueryTimerMs = 100;  // timer 100
constexpr int kLabelX = 30, kValueX = 300, kButtonsY = 256;
constexpr int kRowTotal = 24, kRowMaximum = 54, kRowAmount = 87, kRowSizeAfter = 123, kRowNote = 168;

int Base() { return HeaderHeight(); }

// A catalogue text whose "%I64d" (the Windows runtime's 64-bit conversion) takes value.
std::string WithNumber(uint32_t id, long long value) {
  // Replaces only the first matching token and returns. A text with neither token comes back
  // unchanged, and one with both has only %I64d filled in.
  std::string text = GetMessageText(id);
  for (const char* token : {"%I64d", "%d"}) {
    size_t at = text.find(token);
    if (at != std::string::npos) return text.replace(at, std::char_traits<char>::length(token), std::to_string(value));
  }
  return text;
}

// EM_LIMITTEXT's count: the low 32 bits, where 0 means no limit of its own (the edit's default).
int LowCount(uint64_t value) {
  // 5000 stays 5000, while 4294967296 has low bits of 0 and so gives the default length, asked of
  // a temporary edit. Values above INT_MAX are clamped because Qt takes an int.
  uint32_t low = static_cast<uint32_t>(value);
  if (low == 0) return QLineEdit().maxLength();
  return low > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(low);
}

QString Q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

// ---- the model ----

void ShrinkDialogModel::Initialise(char letter, bool totalKnown, uint64_t totalBytes) {
  letter_ = letter;
  // Everything is reset before the early return, so an unknown total leaves an empty text and 0
  // MB, not values from an earlier volume.
  maximumMb_ = 0;
  requestedMb_ = 0;
  totalMb_ = 0;
  totalText_.clear();
  if (!totalKnown) return;
  std::string size = FormatByteSize(static_cast<int64_t>(totalBytes), false, true);
  // Drops a trailing "MB", leaving the number as FormatByteSize wrote it; the length test guards
  // against a shorter text.
  if (size.size() >= 2 && size.compare(size.size() - 2, 2, "MB") == 0) size.erase(size.size() - 2);
  totalText_ = "<009,700,000,000,000>" + size;
  // Whole megabytes, rounded down: 1073741824 bytes give 1024.
  totalMb_ = totalBytes >> 20;
}

std::string ShrinkDialogModel::TitleText() const {
  // For drive C this appends " (C:\)" to the catalogue title.
  return GetMessageText(kMsgTitle) + " (" + std::string(1, letter_) + ":\\)";
}

std::string ShrinkDialogModel::MaximumText() const {
  return "<009,700,255,035,011>" + std::to_string(static_cast<int>(maximumMb_));
}

// Reads digits up to the first character that is neither a digit nor a comma: "12,345" gives
// 12345, "12a3" gives 12, and an empty text gives 0.
uint64_t ShrinkDialogModel::ParseAmount(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c == ',') continue;
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // The test comes before the multiplication, so the value sticks at UINT64_MAX instead of
    // wrapping round to a small amount that Check might accept.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

std::string ShrinkDialogModel::SizeAfterText(const std::string& amountText) const {
  // The subtraction is unsigned, and the cast makes an excess readable as a negative number: a
  // total of 100 and an amount of 150 show -50.
  return std::to_string(static_cast<long long>(totalMb_ - ParseAmount(amountText)));
}

// With a maximum of 500, 501 is too much, 0 is nothing to do, and 500 starts. requestedMb_ is
// stored only on success, and ShrinkWorker later reads it. Both refusals propose the maximum as
// the new edit text.
ShrinkDialogModel::Verdict ShrinkDialogModel::Check(const std::string& amountText) {
  Verdict v;
  uint64_t amount = ParseAmount(amountText);
  if (amount > maximumMb_) {
    v.messageId = kMsgTooMuch;
    v.message = WithNumber(kMsgTooMuch, static_cast<long long>(maximumMb_));
  } else if (amount == 0) {
    v.messageId = kMsgNothing;
    v.message = GetMessageText(kMsgNothing);
  } else {
    requestedMb_ = amount;
    v.start = true;
    return v;
  }
  v.editText = std::to_string(maximumMb_);
  return v;
}

std::string ShrinkDialogModel::FailureText(uint32_t stage) const {
  return WithNumber(kMsgFailed, static_cast<long long>(stage));
}

// ---- the dialog ----

ShrinkDialog::ShrinkDialog(QWidget* parent, const VolumeSelection& selection, const ShrinkOps& ops,
                           std::function<bool(char, uint64_t*)> totalBytes)
    : SkinDialog(parent, kShrinkDialogHeight, kMsgTitle), ops_(ops) {
  const char letter = static_cast<char>(selection.record.driveLetter);
  uint64_t total = 0;
  // A caller may supply its own way to find the size; with an empty function the volume itself is
  // asked. A failure only leaves the total blank and does not stop the dialog.
  const bool known = totalBytes ? totalBytes(letter, &total) : ReadVolumeTotalBytes(letter, &total);
  model_.Initialise(letter, known, total);
  SetTitle(Q(model_.TitleText()), kMsgTitle);

  amount_ = new DarkEdit(this);
  RegisterControl(amount_, kShrinkAmountId);
  amount_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9,]*"), amount_));
  amount_->setGeometry(298, Base() + 83, 80, 20);
  amount_->setText("0");
  spin_ = new UpDown(this, amount_, 0, 0);
  RegisterControl(spin_, kShrinkSpinId);
  shrink_ = AddActionButton(kShrinkButtonId, kMsgTitle);
  cancel_ = AddActionButton(kCancelButtonId, kMsgCancel);
  PlaceActionButtonPair(shrink_, cancel_, width(), kButtonsY);
  connect(shrink_, &QAbstractButton::clicked, this, [this] { OnShrink(); });
  connect(amount_, &QLineEdit::textChanged, this, [this] { OnAmountChanged(); });
  // Set by hand because the signal was connected after the edit received its first text.
  sizeAfter_ = model_.SizeAfterText(amount_->text().toStdString());

  // Nothing is open to the user until the query has answered.
  for (QWidget* control : {static_cast<QWidget*>(CloseButton()), static_cast<QWidget*>(cancel_),
                           static_cast<QWidget*>(shrink_), static_cast<QWidget*>(spin_), static_cast<QWidget*>(amount_)})
    control->setEnabled(false);
  CentreWindow();
  // The timer fires from the event loop, so the query begins once the dialog is running and not
  // inside its constructor.
  QTimer::singleShot(kQueryTimerMs, this, [this] { StartQuery(); });
}

ShrinkDialog::~ShrinkDialog() = default;

// Must cover the place where PaintContents draws the size after shrinking, since OnAmountChanged
// repaints nothing else; otherwise old digits would remain.
QRect ShrinkDialog::SizeAfterRect() { return QRect(300, Base() + 119, 50, 20); }

void ShrinkDialog::StartQuery() {
  RunBehindBusyPopup(this, [this] { QueryShrinkWorker(); }, kMsgQuerying, kMsgBusyTitle);
}

void ShrinkDialog::QueryShrinkWorker() {
  // Waits for the popup first, so that the completion message, which hides it, cannot overtake its
  // appearance.
  WaitForBusyPopupShown();
  workerMaximum_ = 0;
  uint64_t out = 0;
  // A missing or failed query leaves 0, which OnShrinkDone treats as nothing to shrink. The result
  // is stored before the message is posted, because the handler reads it on arrival.
  if (ops_.queryMaxShrink && ops_.queryMaxShrink(model_.Letter(), &out)) workerMaximum_ = out;
  PostDone(kShrinkQueryDone);
}

void ShrinkDialog::ShrinkWorker() {
  WaitForBusyPopupShown();
  const uint64_t mb = model_.RequestedMb();
  // The amount is passed as low and high 32-bit halves: 4294967301 MB becomes 5 and 1. A missing
  // function counts as failure.
  int32_t done = ops_.shrinkVolume ? ops_.shrinkVolume(model_.Letter(), static_cast<uint32_t>(mb),
                                                       static_cast<uint32_t>(mb >> 32))
                                   : 0;
  if (done) {
    PostDone(kShrinkSucceeded);
    return;
  }
  // The error and stage must be in place before the failure is posted, since OnShrinkDone builds
  // its message from them.
  if (ops_.getShrinkError) ops_.getShrinkError(&lastError_, &stage_);
  PostDone(kShrinkFailed);
}

void ShrinkDialog::PostDone(uint64_t what) {
  // Posting is allowed from any thread and is how a worker reports without touching widgets. Qt
  // takes ownership of the event and delivers it on the dialog's thread.
  QCoreApplication::postEvent(this, new WindowMessageEvent(WM_APP_SHRINK_DONE, kFrameCommandTag, what));
}

bool ShrinkDialog::event(QEvent* e) {
  if (e->type() == EventTypeFor(WM_APP_SHRINK_DONE)) {
    auto* message = static_cast<WindowMessageEvent*>(e);
    // A message of this type with another tag is swallowed without effect.
    if (message->WParam() == kFrameCommandTag) OnShrinkDone(message->LParam());
    return true;
  }
  return SkinDialog::event(e);
}

void ShrinkDialog::OnShrinkDone(uint64_t what) {
  if (what == kShrinkQueryDone) {
    // Closing and cancelling become possible whatever the answer, so a volume that cannot shrink
    // does not trap the user. The amount, spin and shrink controls stay disabled when the maximum
    // is 0.
    CloseButton()->setEnabled(true);
    cancel_->setEnabled(true);
    model_.SetMaximum(workerMaximum_);
    const uint64_t maximum = model_.MaximumMb();
    if (maximum > 0) {
      for (QWidget* control : {static_cast<QWidget*>(shrink_), static_cast<QWidget*>(spin_),
                               static_cast<QWidget*>(amount_)})
        control->setEnabled(true);
      amount_->setMaxLength(LowCount(maximum));
      // Starts at 1 because Check refuses 0.
      spin_->SetRange(1, static_cast<uint32_t>(maximum));
      amount_->setText(QString::number(maximum));
      sizeAfter_ = model_.SizeAfterText(amount_->text().toStdString());
    }
    // The whole dialog is repainted because the maximum row changes too, not just the size after
    // shrinking.
    update();
    ShowBusyPopup(false, 0, nullptr, 0);
  } else if (what == kShrinkSucceeded) {
    ShowBusyPopup(false, 0, nullptr, 0);
    accept();
  } else if (what == kShrinkFailed) {
    // The popup goes before the message box opens, so the two are never up together.
    ShowBusyPopup(false, 0, nullptr, 0);
    ShowMessage(this, Q(model_.FailureText(stage_)), CatalogueText(kMsgTitle), MB_OK | MB_ICONERROR, lastError_);
    // A failed shrink also ends as accepted, which makes StartShrink refresh the frame just as
    // after a success.
    accept();
  }
}

void ShrinkDialog::OnAmountChanged() {
  sizeAfter_ = model_.SizeAfterText(amount_->text().toStdString());
  update(SizeAfterRect());
}

void ShrinkDialog::OnShrink() {
  ShrinkDialogModel::Verdict verdict = model_.Check(amount_->text().toStdString());
  if (!verdict.start) {
    ShowMessage(this, Q(verdict.message), QString(), MB_OK | MB_ICONERROR);
    // The refused amount is replaced by the maximum and the dialog stays open for another try.
    amount_->setText(Q(verdict.editText));
    amount_->setFocus();
    return;
  }
  // Cleared for each attempt, so that without getShrinkError a failure does not show values from
  // earlier.
  lastError_ = 0;
  stage_ = 0;
  RunBehindBusyPopup(this, [this] { ShrinkWorker(); }, kMsgShrinking, kMsgBusyTitle);
}

void ShrinkDialog::PaintContents(QPainter& painter) {
  DrawDialogText(painter, kLabelX, Base() + kRowTotal, CatalogueText(kMsgTotal));
  DrawDialogText(painter, kValueX, Base() + kRowTotal, Q(model_.TotalText()));
  DrawDialogText(painter, kLabelX, Base() + kRowMaximum, CatalogueText(kMsgMaximum));
  DrawDialogText(painter, kValueX, Base() + kRowMaximum, Q(model_.MaximumText()));
  DrawDialogText(painter, kLabelX, Base() + kRowAmount, CatalogueText(kMsgAmount));
  DrawDialogText(painter, kLabelX, Base() + kRowSizeAfter, CatalogueText(kMsgSizeAfter));
  DrawDialogText(painter, kValueX, Base() + kRowSizeAfter, Q(sizeAfter_));
  DrawDialogText(painter, kLabelX, Base() + kRowNote, CatalogueText(kMsgNote));
}

// ---- the command ----

bool ReadVolumeTotalBytes(char letter, uint64_t* totalBytes) {
  // The unique_ptr releases the volume on every return path. The caller's value is written only
  // when both steps succeed.
  std::unique_ptr<Volume> volume;
  if (Volume::Open(letter, &volume) != ERROR_SUCCESS) return false;
  FreeSpace space;
  if (volume->GetFreeSpace(&space) != ERROR_SUCCESS) return false;
  *totalBytes = space.totalBytes;
  return true;
}

bool ShrinkOffered(const VolumeSelection& selection, const ShrinkOps& ops) {
  // Uses the same action flags as the other commands, and tells them whether shrinking is
  // supported by whether a query function exists.
  return ComputeActionFlags(&selection, CurrentActionContext(ops.queryMaxShrink != nullptr))
             .flags.flags[kActionShrinkVolume] != 0;
}

void StartShrink(QWidget* owner, const VolumeSelection& selection, const ShrinkOps& ops, FrameSink& sink) {
  // A whole disk has no single volume to shrink, and a selection that is no longer current could
  // name the wrong one; both end silently.
  if (selection.IsWholeDisk() || !IsSelectionCurrent(selection)) return;
  // The busy flag covers the dialog's whole life: the inner block destroys the dialog before the
  // flag is cleared and any refresh is posted. Cancelling posts none.
  sink.SetFrameFlag(FrameFlag::DiskWorkBusy, true);
  bool ended = false;
  {
    ShrinkDialog dialog(owner, selection, ops);
    ended = dialog.exec() == QDialog::Accepted;
  }
  sink.SetFrameFlag(FrameFlag::DiskWorkBusy, false);
  if (ended) sink.PostFrameCommand(kFrameRefresh);
}

void RegisterShrinkDialog(FrameServices& services) {
  services.dialogs[kCmdShrink] = [](QWidget* frame) {
    // The application and its shrink functions are looked up when the command runs, not at
    // registration, so functions set later are still used.
    Application* app = Application::Instance();
    VolumeSelection selection{};
    if (!app || !FrameSelection(frame, &selection) || !ShrinkOffered(selection, app->shrinkOps)) return;
    StartShrink(frame, selection, app->shrinkOps, static_cast<CMainFrame*>(frame)->Sink());
  };
}

}  // namespace kelvara
