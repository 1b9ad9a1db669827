// The form's two fonts, asked for by the families the form was laid out for, with
// metric-compatible or look-alike fallbacks from Debian (the package depends on them), at
// fixed pixel sizes.
#pragma once

#include <QFont>

namespace k4::app {

// SimSun 9 points (12 pixels), else the WenQuanYi Zen Hei families.
QFont DialogFont();
// Arial 15 pixels, weight 900, upright, sans serif; else Liberation Sans (same metrics).
QFont BigFont();

}  // namespace k4::app
