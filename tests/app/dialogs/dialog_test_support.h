// What the dialog tests share: key presses that carry their characters, clicks in the middle of
// a control, the answers to the message boxes a dialog opens, and a machine root of each test
// case's own with real secure volumes on virtual disks (the login tests' fixture, borrowed).
#pragma once
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QtTest>
#include <deque>

#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/skin_button.h"
#include "password_volume_fixture.h"
#include "platform/message_catalogue.h"

namespace kelvara::testing {

// Key presses that carry their characters (QTest::keyClicks takes Latin-1 only).
inline void Type(QWidget* w, const QString& text) {
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &release);
  }
}

inline void Click(QWidget* w) {
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(w->width() / 2, w->height() / 2));
}

// Shows a dialog as the active window, so that focus moves as a user sees it.
inline bool ShowActive(QWidget* dialog) {
  dialog->show();
  dialog->activateWindow();
  return QTest::qWaitForWindowActive(dialog);
}

// Answers every message box that opens while it lives, in order, by clicking the button of the
// given answers (IDOK, or the box's first button, once they are used up), and keeps what each
// box said.
class MessageAnswers {
 public:
  explicit MessageAnswers(std::deque<int> answers = {}) : answers_(std::move(answers)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<MessageBoxDialog*>(QApplication::activeModalWidget());
      if (!box || box == answered_) return;
      answered_ = box;
      texts.push_back(box->Text());
      int answer = IDOK;
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      SkinButton* button = box->Buttons().empty() ? nullptr : box->Buttons().front().first;
      for (const auto& [candidate, id] : box->Buttons())
        if (id == answer) button = candidate;
      if (button) Click(button);
    });
    timer_.start(5);
  }
  QString Last() const { return texts.isEmpty() ? QString() : texts.back(); }
  QStringList texts;

 private:
  std::deque<int> answers_;
  QPointer<MessageBoxDialog> answered_;
  QTimer timer_;
};

// A machine root of the test case's own (KELVARA_ROOT, HOME, XDG folders), with the login
// tests' secure volumes on virtual disks.
class DialogMachine : public SecureVolumeDialogTest {
 public:
  DialogMachine() { SetUp(); }
  ~DialogMachine() override { TearDown(); }
  void TestBody() override {}
  using MachineRootTest::AddVirtualDisk;
  using MachineRootTest::Machine;
  using MachineRootTest::RootPath;
  using SecureVolumeDialogTest::MakeVolume;
  using SecureVolumeDialogTest::Opens;
  using SecureVolumeDialogTest::Select;
};

inline QString Catalogue(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }

}  // namespace kelvara::testing
