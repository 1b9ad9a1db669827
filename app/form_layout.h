// The form of the window: its controls in dialog units, and their conversion to pixels.
//
// Dialog units are converted with fixed base units, those of the form's own font (SimSun,
// 9 points) at 96 DPI, so that the layout never depends on which fallback font a machine
// has: 9 points at 96 DPI is a 12-pixel font, whose Latin letters are 6 pixels wide on
// average (SimSun's half-width cell) and whose cell is 12 pixels high. A horizontal unit
// is a quarter of the average width, a vertical unit an eighth of the height, and each
// edge of a rectangle is converted on its own and rounded to the nearest pixel, halves
// away from zero, as the dialog manager does.
#pragma once

#include <QRect>
#include <array>

namespace k4::app {

inline constexpr int kBaseUnitX = 6;   // average character width of the dialog font, pixels
inline constexpr int kBaseUnitY = 12;  // character height of the dialog font, pixels

// The dialog font: SimSun at 9 points, i.e. 12 pixels at 96 DPI.
inline constexpr int kDialogFontPixels = 12;
// The big font of the title, the warning and START: Arial, 15 pixels, weight 900.
inline constexpr int kBigFontPixels = 15;
inline constexpr int kBigFontWeight = 900;

// value * numerator / denominator rounded to nearest, halves away from zero.
constexpr int MulDiv(int value, int numerator, int denominator) {
  const long long product = static_cast<long long>(value) * numerator;
  const long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator
                                       : -((-product + half) / denominator));
}

constexpr int UnitsToPixelsX(int units) { return MulDiv(units, kBaseUnitX, 4); }
constexpr int UnitsToPixelsY(int units) { return MulDiv(units, kBaseUnitY, 8); }

// A rectangle in dialog units (x, y, width, height) in pixels.
inline QRect MapDialogRect(int x, int y, int width, int height) {
  const int left = UnitsToPixelsX(x);
  const int top = UnitsToPixelsY(y);
  return QRect(left, top, UnitsToPixelsX(x + width) - left, UnitsToPixelsY(y + height) - top);
}

// The form: 349 by 267 dialog units.
inline constexpr int kFormWidthUnits = 349;
inline constexpr int kFormHeightUnits = 267;
inline QRect FormRect() { return MapDialogRect(0, 0, kFormWidthUnits, kFormHeightUnits); }

enum class ControlKind {
  Static,             // left-aligned text, wraps at word ends
  StaticRight,        // right-aligned text
  Button,             // flat push button
  ReadOnlyEdit,       // read-only edit box that takes the focus
  ReadOnlyEditNoTab,  // read-only edit box left out of the tab order
  Bitmap,             // a picture; the control takes the picture's size
  Progress,           // smooth progress bar with a border
};

struct ControlSpec {
  int id;
  ControlKind kind;
  int x, y, width, height;  // dialog units
  int textId;               // string put in at the initial update; 0: none
  bool bigFont;
};

// Control ids.
inline constexpr int IDC_TITLE = 1204;
inline constexpr int IDC_INTRO1 = 1205;
inline constexpr int IDC_INTRO2 = 1214;
inline constexpr int IDC_INTRO3 = 1220;
inline constexpr int IDC_FTM1 = 1221;
inline constexpr int IDC_FTM2 = 1222;
inline constexpr int IDC_WARNING = 1206;
inline constexpr int IDC_WARNING_TEXT = 1207;
inline constexpr int IDC_START = 1099;
inline constexpr int IDC_PORT_LABEL = 1216;
inline constexpr int IDC_PORT = 1000;
inline constexpr int IDC_VERSION_LABEL = 1215;
inline constexpr int IDC_VERSION = 1047;
inline constexpr int IDC_PICTURE = 1123;
inline constexpr int IDC_RATIO_CAPTION = 1203;
inline constexpr int IDC_RATIO = 1101;
inline constexpr int IDC_NOTE = 1217;
inline constexpr int IDC_STATUS = 1032;
inline constexpr int IDC_PROGRESS = 1024;

// Dialog 101, in its creation (and tab) order.
inline constexpr std::array<ControlSpec, 19> kFormControls = {{
    {IDC_TITLE, ControlKind::Static, 10, 13, 329, 12, 180, true},
    {IDC_INTRO1, ControlKind::Static, 24, 31, 315, 8, 182, false},
    {IDC_INTRO2, ControlKind::Static, 24, 43, 315, 8, 183, false},
    {IDC_INTRO3, ControlKind::Static, 24, 55, 315, 10, 184, false},
    {IDC_FTM1, ControlKind::Static, 24, 69, 315, 10, 185, false},
    {IDC_FTM2, ControlKind::Static, 24, 83, 315, 10, 186, false},
    {IDC_WARNING, ControlKind::Static, 10, 102, 329, 13, 187, true},
    {IDC_WARNING_TEXT, ControlKind::Static, 24, 120, 315, 8, 188, false},
    {IDC_START, ControlKind::Button, 274, 144, 65, 46, 189, true},
    {IDC_PORT_LABEL, ControlKind::Static, 22, 154, 45, 8, 190, false},
    {IDC_PORT, ControlKind::ReadOnlyEdit, 75, 154, 129, 12, 0, false},
    {IDC_VERSION_LABEL, ControlKind::Static, 22, 171, 45, 8, 191, false},
    {IDC_VERSION, ControlKind::ReadOnlyEditNoTab, 75, 171, 129, 12, 0, false},
    {IDC_PICTURE, ControlKind::Bitmap, 290, 192, 33, 11, 0, false},
    {IDC_RATIO_CAPTION, ControlKind::Static, 22, 208, 45, 8, 192, false},
    {IDC_RATIO, ControlKind::Static, 75, 208, 35, 11, 0, false},
    {IDC_NOTE, ControlKind::StaticRight, 198, 208, 141, 11, 0, false},
    {IDC_STATUS, ControlKind::ReadOnlyEdit, 22, 225, 256, 12, 0, false},
    {IDC_PROGRESS, ControlKind::Progress, 10, 245, 329, 15, 0, false},
}};

}  // namespace k4::app
