// Gallery scenes. Each scene is a small board widget with real controls on it, put into their
// states by real events, rendered through the widget's own painting.
#include "gallery_scenes.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <functional>
#include <memory>

#include "app/about_box.h"
#include "app/control_id.h"
#include "app/dark_edit.h"
#include "app/dialog_look.h"
#include "app/gdi_compat.h"
#include "app/message_box.h"
#include "app/resources.h"
#include "app/skin_button.h"
#include "app/skin_picture.h"
#include "app/text_drawing.h"
#include "platform/installation_settings.h"
#include "platform/message_catalogue.h"
#include "platform/win_error.h"

namespace kelvara::gallery {

namespace {

// Looks up a catalogue text by id; the bytes are read as UTF-8.
QString Msg(uint32_t id) { return QString::fromStdString(GetMessageText(id)); }

// A widget of fixed size that leaves its painting to a function. Qt paints child widgets after
// their parent, so the controls put on a board appear on top of what that function draws.
class Board : public QWidget {
 public:
  Board(int w, int h, QColor background = kDialogBackground) : background_(background) {
    // Lets show() do its normal work, such as layout and visibility, without a window appearing on
    // the screen.
    setAttribute(Qt::WA_DontShowOnScreen);
    resize(w, h);
  }
  // Set by the scene before the board is shown. When it is empty, only the background is painted.
  std::function<void(QPainter&)> paint;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), background_);
    if (paint) paint(p);
  }

 private:
  QColor background_;
};

void Caption(QPainter& p, int x, int y, int w, const QString& text) {
  DrawLabel(p, QRect(x, y, w, 14), text, 8, QColor(110, 112, 124), 400, kAlignCenter);
}

// The callers have already shown their widget, so RenderWidget goes straight to the drawing.
QImage Finish(QWidget* w) {
  QImage image = RenderWidget(w);
  return image;
}

// ---- scenes ----

QImage MarkupScene() {
  Board board(460, 500, Qt::white);
  board.paint = [](QPainter& p) {
    int y = 10;
    for (uint32_t id : {301u, 307u, 314u, 360u, 384u, 462u}) {
      DrawLabel(p, QRect(10, y, 440, 12), QString("message %1").arg(id), 8, QColor(150, 150, 160), 400, kAlignLeft);
      y += 14;
      // A fresh renderer for each message, so no state left by one text can affect the next.
      MarkupRenderer r;
      r.Draw(p, 14, 14, y, Msg(id));
      // The height is estimated from the line breaks, at 15 pixels a line and a gap of 16. A
      // message with one break has two lines and moves y by 2 * 15 + 16 = 46.
      const int lines = Msg(id).count('\n') + 1;
      y += lines * 15 + 16;
    }
    DrawLabel(p, QRect(10, y, 440, 12), "box mode (200 x 40)", 8, QColor(150, 150, 160), 400, kAlignLeft);
    y += 14;
    // Draws the outline of the same 200 x 40 area that the renderer gets below, so text that
    // leaves the box can be seen.
    DrawFrameRect(p, QRect(14, y, 200, 40), QColor(200, 200, 210), true);
    MarkupRenderer box;
    box.boxMode = true;
    box.boxWidth = 200;
    box.boxHeight = 40;
    box.Draw(p, 14, 14, y, Msg(348));
  };
  board.show();
  return Finish(&board);
}

QImage LabelScene() {
  Board board(460, 250, Qt::white);
  board.paint = [](QPainter& p) {
    struct L {
      QRect r;
      int align;
      QString text;
      const char* name;
    };
    // Message 385 appears twice, once centred in a box 30 pixels high and once word-wrapped in a
    // wide one, so the two ways of handling a long text can be compared.
    const L labels[] = {
        {QRect(10, 20, 200, 40), kAlignLeft, Msg(335), "0 left"},
        {QRect(240, 20, 200, 40), kAlignRight, Msg(336), "2 right"},
        {QRect(10, 90, 200, 50), kAlignCenter, Msg(349), "1 centred"},
        {QRect(240, 90, 200, 30), kAlignCenter, Msg(385), "1 centred, too tall: ellipsis"},
        {QRect(10, 170, 430, 60), kAlignWordBreak, Msg(385), "16 word-wrapped"},
    };
    for (const L& l : labels) {
      // The frame lies one pixel outside the label's rectangle, so it never covers the text being
      // shown.
      DrawFrameRect(p, l.r.adjusted(-1, -1, 1, 1), QColor(200, 200, 210), true);
      DrawLabel(p, l.r, l.text, 9, kLabelColor, 400, l.align);
      DrawLabel(p, QRect(l.r.left(), l.r.top() - 15, l.r.width(), 13), l.name, 8, QColor(150, 150, 160), 400,
                kAlignLeft);
    }
  };
  board.show();
  return Finish(&board);
}

const ButtonState kPlainStates[] = {ButtonState::Normal, ButtonState::Hover, ButtonState::Pressed,
                                    ButtonState::Disabled};

QImage ActionButtonScene() {
  // Four columns with a step of 126, beginning at x = 18. The last one begins at 396, and its
  // caption of 110 pixels ends at 506, inside the width of 514.
  Board board(4 * 126 + 10, 150);
  // The buttons are children of the board and are also owned here. The vector is declared after
  // the board and so is destroyed first; each button then leaves its parent, and the board does
  // not delete it a second time. The other scenes with such a vector rely on the same order.
  std::vector<std::unique_ptr<SkinButton>> buttons;
  int x = 18;
  for (ButtonState state : kPlainStates) {
    auto b = std::make_unique<SkinButton>(&board);
    SetupActionButton(b.get(), 9);
    b->move(x, 24);
    // Comes after the setup, because PutInState aims its mouse events at the middle of the
    // button's current size.
    PutInState(b.get(), state);
    auto c = std::make_unique<SkinButton>(&board);
    SetupActionButton(c.get(), 318);
    c->move(x, 76);
    PutInState(c.get(), state);
    buttons.push_back(std::move(b));
    buttons.push_back(std::move(c));
    x += 126;
  }
  board.paint = [](QPainter& p) {
    // Start and step must match those of the button loop above, or the captions drift away from
    // their columns.
    int cx = 18;
    for (ButtonState state : kPlainStates) {
      Caption(p, cx, 6, 110, ButtonStateName(state));
      cx += 126;
    }
  };
  board.show();
  return Finish(&board);
}

QImage CloseButtonScene() {
  // Three rows, each one header high with a gap of 10 below it.
  Board board(HeaderWidth(), HeaderHeight() * 3 + 30);
  std::vector<std::unique_ptr<SkinButton>> buttons;
  const ButtonState states[] = {ButtonState::Normal, ButtonState::Hover, ButtonState::Pressed};
  for (int i = 0; i < 3; ++i) {
    auto b = std::make_unique<SkinButton>(&board);
    SetupCloseButton(b.get());
    // Moves the button down by the same distance as the painter's translation for row i below, so
    // each button lands in its own header.
    b->move(kCloseButtonRect.left(), kCloseButtonRect.top() + i * (HeaderHeight() + 10));
    PutInState(b.get(), states[i]);
    buttons.push_back(std::move(b));
  }
  // The array is copied into the function, which therefore does not depend on the local variable.
  board.paint = [states](QPainter& p) {
    for (int i = 0; i < 3; ++i) {
      p.save();
      p.translate(0, i * (HeaderHeight() + 10));
      DrawDialogHeader(p, QString("close button: %1").arg(ButtonStateName(states[i])), 0);
      p.restore();
    }
  };
  board.show();
  return Finish(&board);
}

// Describes one toolbar button. A caption of 0 means that the button has no text, as in the normal
// mode's list.
struct ToolbarButtonSpec {
  int id;
  uint32_t icon;
  uint32_t caption;
  ButtonState state;
};

QImage ToolbarScene(bool admin) {
  const SkinPicture& toolbar = Skins().Get("JPGTOOLBAR", 131);
  const int barHeight = admin ? toolbar.Height() : 46;
  // The 20 pixels under the bar hold the state names.
  Board board(900, barHeight + 20);
  std::vector<ToolbarButtonSpec> specs;
  std::vector<int> xs, separators;
  if (admin) {
    specs = {{1000, 180, 90, ButtonState::Normal},  {1001, 182, 91, ButtonState::Disabled},
             {1002, 183, 92, ButtonState::Hover},   {1003, 184, 93, ButtonState::Pressed},
             {1004, 185, 94, ButtonState::Normal},  {1006, 201, 96, ButtonState::Normal},
             {1005, 186, 95, ButtonState::Normal},  {1008, 221, 447, ButtonState::Normal},
             {1007, 219, 458, ButtonState::Normal}};
    // Runs parallel to specs: entry i is the left edge of button i, so both lists must keep the
    // same length and order. The last two are measured from the right end of the 900 pixel bar and
    // come to 698 and 794.
    xs = {8, 72, 136, 209, 273, 346, 410, 900 - 202, 900 - 106};
    // Each separator falls into a gap between buttons. The third button ends at 136 + 56 = 192 and
    // the fourth begins at 209, with the line at 200 between them.
    separators = {200, 337};
  } else {
    specs = {{1002, 183, 0, ButtonState::Normal}, {1003, 184, 0, ButtonState::Hover},
             {1004, 185, 0, ButtonState::Pressed}, {1006, 201, 0, ButtonState::Normal},
             {1005, 186, 0, ButtonState::Disabled}};
    xs = {4, 57, 105, 158, 206};
    separators = {52, 153};
  }
  std::vector<std::unique_ptr<SkinButton>> buttons;
  for (size_t i = 0; i < specs.size(); ++i) {
    auto b = std::make_unique<SkinButton>(&board);
    if (admin) {
      b->SetSkin(181, 181, 187, 0, 0, 0, 0, false, 0);
      b->setGeometry(xs[i], 4, 56, 56);
      b->setText(Msg(specs[i].caption));
    } else {
      b->SetSkin(218, 218, 217, 0, 0, 0, 0, false, 0);
      b->setGeometry(xs[i], 4, 44, 40);
    }
    b->SetIcon(specs[i].icon);
    // Buttons without a caption all get message 92 as their tooltip.
    b->SetTooltip(Msg(specs[i].caption ? specs[i].caption : 92));
    PutInState(b.get(), specs[i].state);
    buttons.push_back(std::move(b));
  }
  // Only the toolbar picture is captured by reference; the lists are copied. The function runs
  // while this scene is being rendered.
  board.paint = [&toolbar, barHeight, separators, specs, xs](QPainter& p) {
    toolbar.Draw(p, 0, 0, 900, barHeight);
    for (int s : separators) {
      // A grey line with a white one to its right makes the separator look engraved.
      DrawLine(p, s, 0, s, barHeight, QColor(200, 200, 200));
      DrawLine(p, s + 1, 0, s + 1, barHeight, Qt::white);
    }
    for (size_t i = 0; i < specs.size(); ++i) {
      // 10 pixels on either side of a 56 pixel button give 76, which centres the name under the
      // admin buttons.
      Caption(p, xs[i] - 10, barHeight + 3, 76, ButtonStateName(specs[i].state));
    }
  };
  board.show();
  return Finish(&board);
}

QImage CheckRadioScene() {
  Board board(4 * 126 + 10, 210);
  std::vector<std::unique_ptr<SkinButton>> buttons;
  const ButtonState checkStates[] = {ButtonState::Normal, ButtonState::Hover, ButtonState::Checked,
                                     ButtonState::Disabled};
  int x = 18;
  for (ButtonState state : checkStates) {
    auto c = std::make_unique<SkinButton>(&board, BS_AUTOCHECKBOX);
    SetupActionButton(c.get(), 342);
    c->SetHighlightColor(QColor(255, 87, 6));
    c->move(x, 24);
    PutInState(c.get(), state);
    buttons.push_back(std::move(c));
    x += 126;
  }
  // A radio group: checking the second by the space key unchecks the first.
  auto mbr = std::make_unique<SkinButton>(&board, BS_AUTORADIOBUTTON);
  auto gpt = std::make_unique<SkinButton>(&board, BS_AUTORADIOBUTTON);
  // Both radio buttons get the same look and size in one pass; a raw pointer is enough, as the two
  // variables still own them.
  for (auto* r : {mbr.get(), gpt.get()}) {
    r->SetSkin(172, 172, 171, 0, 0, 0, 1, false, 0);
    r->resize(236, 34);
    r->SetHighlightColor(QColor(255, 87, 6));
  }
  SetGroupStart(mbr.get());
  mbr->setText(Msg(304));
  gpt->setText(Msg(305));
  mbr->move(18, 110);
  gpt->move(270, 110);
  mbr->SetCheck(true);
  // The events go straight to the button, so it needs no keyboard focus. sendEvent returns after
  // the event is handled, which puts press and release in the right order before anything is
  // drawn.
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QCoreApplication::sendEvent(gpt.get(), &space);
  QKeyEvent spaceUp(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
  QCoreApplication::sendEvent(gpt.get(), &spaceUp);
  auto disabledRadio = std::make_unique<SkinButton>(&board, BS_AUTORADIOBUTTON);
  disabledRadio->SetSkin(172, 172, 171, 0, 0, 0, 1, false, 0);
  disabledRadio->setText(Msg(305));
  disabledRadio->setGeometry(18, 166, 236, 34);
  // Begins a group of its own, apart from the MBR and GPT pair above.
  SetGroupStart(disabledRadio.get());
  PutInState(disabledRadio.get(), ButtonState::DisabledChecked);
  board.paint = [checkStates](QPainter& p) {
    int cx = 18;
    for (ButtonState state : checkStates) {
      Caption(p, cx, 6, 110, QString("check box: %1").arg(ButtonStateName(state)));
      cx += 126;
    }
    Caption(p, 18, 92, 488, "radio group: MBR checked, then GPT checked by the space key");
    Caption(p, 18, 148, 236, "radio: disabled, checked");
  };
  // Handed over last, because a moved unique_ptr is null and the code above still uses these
  // variables.
  buttons.push_back(std::move(mbr));
  buttons.push_back(std::move(gpt));
  buttons.push_back(std::move(disabledRadio));
  board.show();
  return Finish(&board);
}

QImage CaptionIconScene() {
  Board board(520, 170);
  std::vector<std::unique_ptr<SkinButton>> buttons;
  // Creates a button, leaves its ownership to the vector and returns a plain pointer for the
  // setup. The pointer stays valid when the vector grows, since only the unique_ptr moves and not
  // the button.
  auto make = [&](int x, int y, int w, int h) {
    auto b = std::make_unique<SkinButton>(&board);
    b->setGeometry(x, y, w, h);
    SkinButton* raw = b.get();
    buttons.push_back(std::move(b));
    return raw;
  };
  SkinButton* twoLine = make(18, 24, 110, 50);
  twoLine->SetSkin(172, 172, 171, 0, 0, 0, 1, false, 0);
  twoLine->setText("읽기전용\n로그인");
  SkinButton* twoLineDisabled = make(146, 24, 110, 50);
  twoLineDisabled->SetSkin(172, 172, 171, 0, 0, 0, 1, false, 0);
  twoLineDisabled->setText("읽기전용\n로그인");
  twoLineDisabled->setEnabled(false);
  SkinButton* iconOnly = make(290, 24, 56, 56);
  iconOnly->SetSkin(181, 181, 187, 0, 0, 0, 0, false, 0);
  // No text is set on this button, so the picture shows the icon alone.
  iconOnly->SetIcon(128);
  SkinButton* iconOnlyDown = make(370, 24, 56, 56);
  iconOnlyDown->SetSkin(181, 181, 187, 0, 0, 0, 0, false, 0);
  iconOnlyDown->SetIcon(128);
  PutInState(iconOnlyDown, ButtonState::Pressed);
  SkinButton* framed = make(18, 110, 110, 34);
  framed->setText("frame");
  // Differs from the plain buttons above only in the last two arguments, which ask for the frame
  // and its inset of 3.
  framed->SetSkin(172, 172, 171, 0, 0, 0, 1, true, 3);
  SkinButton* framedDown = make(146, 110, 110, 34);
  framedDown->setText("frame");
  framedDown->SetSkin(172, 172, 171, 0, 0, 0, 1, true, 3);
  PutInState(framedDown, ButtonState::Pressed);
  board.paint = [](QPainter& p) {
    Caption(p, 18, 6, 110, "two lines");
    Caption(p, 146, 6, 110, "two lines, disabled");
    Caption(p, 280, 6, 76, "icon only");
    Caption(p, 360, 6, 76, "icon only, held");
    Caption(p, 18, 92, 110, "frame, inset 3");
    Caption(p, 146, 92, 110, "frame, held");
  };
  board.show();
  return Finish(&board);
}

QImage HeaderScene() {
  // Three headers and the two gaps of 10 between them.
  Board board(HeaderWidth(), HeaderHeight() * 3 + 20);
  board.paint = [](QPainter& p) {
    DrawDialogHeader(p, QString(), 203);
    // The translations add up, so each header is drawn at the origin. Nothing has to be restored,
    // because the painter ends with the paint event.
    p.translate(0, HeaderHeight() + 10);
    DrawDialogHeader(p, QString(), 317);
    p.translate(0, HeaderHeight() + 10);
    DrawDialogHeader(p, QString(), 999999);  // unknown id: a blank title
  };
  board.show();
  return Finish(&board);
}

// A dialog with the common look: markup body, a dark edit, a separator, a check box and the
// centred action pair.
class SampleDialog : public SkinDialog {
 public:
  SampleDialog() : SkinDialog(nullptr, 300, 313) {
    setAttribute(Qt::WA_DontShowOnScreen);
    // Created with the dialog as parent and not stored: Qt deletes these controls together with
    // the dialog, unlike the boards' buttons, which a vector owns.
    auto* edit = new DarkEdit(this);
    edit->setGeometry(150, HeaderHeight() + 110, 200, 20);
    edit->setText("KELVARA-VOL");
    RegisterControl(edit, 1010);
    auto* check = new SkinButton(this, BS_AUTOCHECKBOX);
    check->setGeometry(40, HeaderHeight() + 150, 366, 24);
    check->setText("볼륨 내의 모든 데이터를 삭제 합니다.");
    check->SetHighlightColor(QColor(255, 87, 6));
    check->SetCheck(true);
    RegisterControl(check, 1066);
    SkinButton* accept = AddActionButton(1026, 313);
    SkinButton* cancel = AddActionButton(kCancelButtonId, 10);
    // Works from the dialog's current width and height, which the base class must have set by now.
    PlaceActionButtonPair(accept, cancel, width(), height() - 64);
    // Done after the placing, because the event's global position is taken from where the button
    // stands.
    PutInState(accept, ButtonState::Hover);
  }

 protected:
  // Vertical positions count from the header's lower edge, so the body follows when the header
  // height changes. They must agree with the control positions in the constructor, for example the
  // label at 112 beside the edit at 110.
  void PaintContents(QPainter& p) override {
    const QPixmap warning = QPixmap::fromImage(QImage::fromData(LoadResourceBytes("JPG", 206)));
    p.drawPixmap(22, HeaderHeight() + 20, warning);
    MarkupRenderer r;
    r.Draw(p, 84, 84, HeaderHeight() + 22, Msg(314));
    DrawLabel(p, QRect(40, HeaderHeight() + 112, 100, 16), Msg(334), 9, kLabelColor, 400, kAlignLeft);
    DrawSeparator(p, 20, HeaderHeight() + 140, width());
  }
};

QImage DialogScene() {
  SampleDialog dialog;
  dialog.show();
  return Finish(&dialog);
}

QImage AboutScene() {
  // The version numbers are fixed, so this line of the picture does not change from run to run.
  AboutBox box(nullptr, FormatSdkVersionLine(2020, 5, 3, 2),
               QString("http://%1").arg(installation::defaults::kWebHost));
  // Must be set before show(), or a real window could appear first.
  box.setAttribute(Qt::WA_DontShowOnScreen);
  box.show();
  return Finish(&box);
}

QImage MessageScene(const QString& text, const QString& caption, uint32_t type, WinError code) {
  MessageBoxDialog box(nullptr, MessageTextWithError(text, code), caption, type);
  box.setAttribute(Qt::WA_DontShowOnScreen);
  // Puts the first button into the hover state. The check is needed because front() on an empty
  // list is undefined.
  if (!box.Buttons().empty()) PutInState(box.Buttons().front().first, ButtonState::Hover);
  box.show();
  return Finish(&box);
}

// Every resource by type and id on one sheet.
QImage ResourceSheet() {
  struct Item {
    QString type;
    uint32_t id;
  };
  std::vector<Item> pictures;
  for (uint32_t id : {170u, 198u, 199u, 200u, 203u, 204u, 206u}) pictures.push_back({"JPG", id});
  pictures.push_back({"JPGTOOLBAR", 131});
  for (uint32_t id : {145u, 146u, 224u, 225u}) pictures.push_back({"JPGPANEUP", id});
  for (uint32_t id : {151u, 152u, 153u, 154u}) pictures.push_back({"JPGDRIVEFREE", id});
  for (uint32_t id : {155u, 156u, 157u, 158u}) pictures.push_back({"JPGDRIVEFREE_EXT", id});
  for (uint32_t id : {160u, 161u}) pictures.push_back({"JPGDRIVEFREE_UNALO", id});
  for (uint32_t id : {177u, 178u}) pictures.push_back({"JPGDRIVEFREE_LDM", id});
  for (uint32_t id : {189u, 190u, 193u, 194u}) pictures.push_back({"JPGDRIVEFREE_SEC", id});
  for (uint32_t id : {135u, 136u}) pictures.push_back({"JPGSPLITBAR", id});
  const uint32_t bitmaps[] = {171, 172, 175, 176, 181, 187, 217, 218};
  const uint32_t icons[] = {128, 148, 168, 180, 181, 182, 183, 184, 185, 186, 196,
                            201, 214, 215, 219, 220, 221, 222, 223};

  Board board(920, 900, Qt::white);
  // The lists are copied into the function, arrays included. Everything is laid out during
  // painting, so x, y and rowHeight start afresh on each paint.
  board.paint = [pictures, bitmaps, icons](QPainter& p) {
    int x = 10, y = 10, rowHeight = 0;
    // Flows items from left to right and returns the top left corner of the next one. An item that
    // would pass x = 910 starts a new row, below the tallest item of the current row and 22 pixels
    // for its label. With items 200 wide, x goes 10, 222, 434, 646, 858; the fifth would end at
    // 1058, so it wraps to 10.
    auto place = [&](int w, int h) {
      if (x + w > 910) {
        x = 10;
        y += rowHeight + 22;
        rowHeight = 0;
      }
      QPoint at(x, y);
      // Narrow items still take 70 pixels, which leaves room for the label below.
      x += std::max(w, 70) + 12;
      rowHeight = std::max(rowHeight, h);
      return at;
    };
    for (const auto& item : pictures) {
      SkinPicture pic;
      pic.LoadFromResource(item.type, item.id);
      // place() does not shrink an item that is wider than a row, so the cap keeps wide pictures
      // on the 920 pixel board.
      const int w = std::min(pic.Width(), 446);
      const int h = pic.Height();
      const QPoint at = place(w, h);
      pic.Draw(p, at.x(), at.y(), w, h);
      DrawLabel(p, QRect(at.x(), at.y() + h + 2, std::max(w, 70), 12), QString("%1 %2").arg(item.type).arg(item.id), 7,
                QColor(90, 90, 100), 400, kAlignLeft);
    }
    // Starts a new section by hand, since place() breaks a row only when it is full. Clearing
    // rowHeight keeps the old row from being counted again at the next wrap.
    x = 10;
    y += rowHeight + 30;
    rowHeight = 0;
    for (uint32_t id : bitmaps) {
      const QImage bmp = LoadBitmapResource(id);
      const QPoint at = place(bmp.width(), bmp.height());
      p.drawImage(at, bmp);
      DrawLabel(p, QRect(at.x(), at.y() + bmp.height() + 2, 90, 12), QString("BITMAP %1").arg(id), 7,
                QColor(90, 90, 100), 400, kAlignLeft);
    }
    x = 10;
    y += rowHeight + 30;
    rowHeight = 0;
    for (uint32_t id : icons) {
      // One cell holds an icon in four sizes: 48 + 32 + 20 + 16 pixels and three gaps of 4.
      const QPoint at = place(48 + 32 + 20 + 16 + 12, 48);
      int ix = at.x();
      for (int size : {48, 32, 20, 16}) {
        // Aligns the sizes along their lower edge; the 16 pixel icon is drawn 32 pixels further
        // down than the 48 pixel one.
        p.drawPixmap(ix, at.y() + 48 - size, LoadIconPixmap(id, size));
        ix += size + 4;
      }
      DrawLabel(p, QRect(at.x(), at.y() + 50, 90, 12), QString("ICON %1").arg(id), 7, QColor(90, 90, 100), 400,
                kAlignLeft);
    }
    // These ids are the Windows MB_ICON values for error, question, warning and information. The
    // labels print them in decimal, so 0x10 appears as 16.
    for (uint32_t id : {0x10u, 0x20u, 0x30u, 0x40u}) {
      const QPoint at = place(48, 48);
      p.drawPixmap(at, LoadIconPixmap(id, 48, kResMessageIcon));
      DrawLabel(p, QRect(at.x(), at.y() + 50, 90, 12), QString("MBICON %1").arg(id), 7, QColor(90, 90, 100), 400,
                kAlignLeft);
    }
    QCursor hand;
    // The cursor is drawn only when it loads; otherwise its place on the sheet stays empty.
    if (LoadCursorResource(137, &hand)) {
      const QPoint at = place(32, 48);
      // The tinted square makes the light parts of the cursor visible on the white board.
      p.fillRect(QRect(at, QSize(32, 32)), QColor(200, 220, 240));
      p.drawPixmap(at, hand.pixmap());
      DrawLabel(p, QRect(at.x(), at.y() + 50, 90, 12), "CURSOR 137", 7, QColor(90, 90, 100), 400, kAlignLeft);
    }
  };
  board.show();
  return Finish(&board);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new state lacks a name. The empty text
// after it covers values outside the enumeration.
const char* ButtonStateName(ButtonState state) {
  switch (state) {
    case ButtonState::Normal: return "normal";
    case ButtonState::Hover: return "hover";
    case ButtonState::Pressed: return "pressed";
    case ButtonState::Disabled: return "disabled";
    case ButtonState::Checked: return "checked";
    case ButtonState::DisabledChecked: return "disabled, checked";
  }
  return "";
}

// Works for any widget, shown or not. A hidden one is shown first, off the screen, and stays shown
// afterwards; the caller keeps ownership.
QImage RenderWidget(QWidget* widget) {
  if (!widget->isVisible()) {
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->show();
  }
  // The size is read after show(), as showing a widget may still change its layout.
  QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so whatever the widget does not paint would otherwise be
  // random.
  image.fill(Qt::white);
  widget->render(&image);
  // Drops the alpha channel, so the saved picture is opaque.
  return image.convertToFormat(QImage::Format_RGB32);
}

// Expects a button fresh from its setup: a state is only added and never undone, and Normal does
// nothing. Size and position must be final, as the events carry the button's centre, for example
// (55, 17) on a button of 110 x 34.
void PutInState(SkinButton* button, ButtonState state) {
  const QPointF centre(button->width() / 2.0, button->height() / 2.0);
  const QPointF global = button->mapToGlobal(centre);
  switch (state) {
    case ButtonState::Normal:
      break;
    case ButtonState::Hover: {
      // A move with no mouse button held, which is what makes it a hover and not a drag.
      QMouseEvent move(QEvent::MouseMove, centre, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(button, &move);
      break;
    }
    case ButtonState::Pressed: {
      // No release follows, so the button is still held down when the picture is taken.
      QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(button, &press);
      break;
    }
    case ButtonState::Disabled:
      button->setEnabled(false);
      break;
    case ButtonState::Checked:
      button->SetCheck(true);
      break;
    case ButtonState::DisabledChecked:
      button->SetCheck(true);
      button->setEnabled(false);
      break;
  }
}

// The file names must differ from each other and from those of the other scene lists, because main
// writes them all into one directory and a repeated name would overwrite the earlier picture.
std::vector<Scene> RenderAllScenes() {
  std::vector<Scene> scenes;
  scenes.push_back({"markup.png", MarkupScene()});
  scenes.push_back({"labels.png", LabelScene()});
  scenes.push_back({"buttons_action.png", ActionButtonScene()});
  scenes.push_back({"buttons_close.png", CloseButtonScene()});
  scenes.push_back({"buttons_toolbar_admin.png", ToolbarScene(true)});
  scenes.push_back({"buttons_toolbar_normal.png", ToolbarScene(false)});
  scenes.push_back({"buttons_check_radio.png", CheckRadioScene()});
  scenes.push_back({"buttons_caption_icon.png", CaptionIconScene()});
  scenes.push_back({"header.png", HeaderScene()});
  scenes.push_back({"dialog.png", DialogScene()});
  scenes.push_back({"about.png", AboutScene()});
  scenes.push_back({"message_info.png", MessageScene(Msg(48), Msg(46), MB_OK | MB_ICONINFORMATION, 0)});
  // Message 309 serves as a printf format for the numbers 1 and 5, so its text may hold at most
  // two conversions, both for int. This is the one message box scene with an error code; the
  // others pass 0.
  scenes.push_back({"message_error.png",
                    MessageScene(QString::asprintf(Msg(309).toUtf8().constData(), 1, 5) + "\n" + Msg(308).trimmed(),
                                 Msg(300), MB_OK | MB_ICONERROR, ERROR_ACCESS_DENIED)});
  scenes.push_back({"message_question.png", MessageScene(Msg(381), Msg(94), MB_YESNO | MB_ICONQUESTION, 0)});
  scenes.push_back({"message_warning.png", MessageScene(Msg(365), QString(), MB_OKCANCEL | MB_ICONWARNING, 0)});
  scenes.push_back({"resources.png", ResourceSheet()});
  return scenes;
}

}  // namespace kelvara::gallery
