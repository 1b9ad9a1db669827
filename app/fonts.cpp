/*
 * Builds the form's two fonts from ordered family lists, of which Qt takes the first one
 * installed; sizes are in pixels, so screen DPI does not change them.
 */
#include "app/fonts.h"

#include <QStringList>

#include "app/form_layout.h"

namespace k4::app {

QFont DialogFont() {
  QFont font;
  font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                    QStringLiteral("WenQuanYi Zen Hei Sharp"), QStringLiteral("WenQuanYi Zen Hei")});
  font.setPixelSize(kDialogFontPixels);
  return font;
}

QFont BigFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
  // Steers Qt's choice when neither family is installed.
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(kBigFontPixels);
  font.setWeight(static_cast<QFont::Weight>(kBigFontWeight));
  font.setItalic(false);
  font.setUnderline(false);
  return font;
}

}  // namespace k4::app
