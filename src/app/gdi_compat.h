// The few Windows drawing conventions the program's windows are specified in: MulDiv rounding,
// COLORREF values, the classic system colours, and the text-drawing and message-box flag values.
#pragma once
#include <QColor>
#include <cstdint>

namespace kelvara {

// a * b / c rounded to the nearest integer, halves away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);

// A COLORREF (0x00BBGGRR) as a colour.
inline QColor ColorFromColorRef(uint32_t ref) {
  return QColor(ref & 0xFF, (ref >> 8) & 0xFF, (ref >> 16) & 0xFF);
}

// Classic system colours the controls fall back to.
inline const QColor kSysButtonFace(240, 240, 240);
inline const QColor kSysButtonText(0, 0, 0);
inline const QColor kSys3dHighlight(255, 255, 255);
inline const QColor kSys3dLight(227, 227, 227);
inline const QColor kSys3dShadow(160, 160, 160);
inline const QColor kSys3dDarkShadow(105, 105, 105);
inline const QColor kSysGrayText(109, 109, 109);

// Text colour of ordinary labels in dialogs, and the markup's default colour.
inline const QColor kLabelColor(64, 65, 69);

// Label alignment values (the text-drawing flags they come from).
inline constexpr int kAlignLeft = 0;
inline constexpr int kAlignCenter = 1;
inline constexpr int kAlignRight = 2;
inline constexpr int kAlignWordBreak = 16;

// Message box types and answers.
inline constexpr uint32_t MB_OK = 0x00;
inline constexpr uint32_t MB_OKCANCEL = 0x01;
inline constexpr uint32_t MB_YESNOCANCEL = 0x03;
inline constexpr uint32_t MB_YESNO = 0x04;
inline constexpr uint32_t MB_ICONERROR = 0x10;  // also MB_ICONSTOP, MB_ICONHAND
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;  // also MB_ICONEXCLAMATION
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;  // also MB_ICONASTERISK
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Button styles of the controls a skinned button is attached to.
inline constexpr uint32_t BS_PUSHBUTTON = 0x0;
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x1;
inline constexpr uint32_t BS_CHECKBOX = 0x2;
inline constexpr uint32_t BS_AUTOCHECKBOX = 0x3;
inline constexpr uint32_t BS_RADIOBUTTON = 0x4;
inline constexpr uint32_t BS_AUTORADIOBUTTON = 0x9;

}  // namespace kelvara
