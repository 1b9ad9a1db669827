/*
 * Finds pictures by id among the compiled-in resources and recolours the state pictures to match a
 * palette. Each public function registers the resources first, directly or through
 * HasStatePicture.
 */
#include "app/pictures.h"

#include <QFile>
#include <QImage>

// The resources live in a static library: register them before the first use.
static void InitPictures() { Q_INIT_RESOURCE(k4pictures); }

namespace k4::app {

namespace {

// The static's initializer runs once, even when several threads arrive together.
void EnsureResources() {
  static const bool once = (InitPictures(), true);
  (void)once;
}

QString PicturePath(int id) { return QString(":/pictures/%1.png").arg(id); }

}  // namespace

bool HasStatePicture(int id) {
  EnsureResources();
  return QFile::exists(PicturePath(id));
}

std::optional<QPixmap> LoadStatePicture(int id, const QPalette& palette) {
  if (!HasStatePicture(id)) return std::nullopt;
  QImage image(PicturePath(id));
  if (image.isNull()) return std::nullopt;
  // One 32-bit QRgb per pixel, which the cast of scanLine below relies on.
  image = image.convertToFormat(QImage::Format_RGB32);
  const QRgb light = palette.color(QPalette::Active, QPalette::Midlight).rgb();
  const QRgb face = palette.color(QPalette::Active, QPalette::Button).rgb();
  const QRgb shadow = palette.color(QPalette::Active, QPalette::Dark).rgb();
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // The mask drops the alpha byte: 0xFFC0C0C0 becomes 0xC0C0C0 and matches. Only exact greys
      // are replaced; 0xC1C1C1 stays.
      switch (line[x] & 0xFFFFFFu) {
        case 0xDFDFDFu: line[x] = light; break;
        case 0xC0C0C0u: line[x] = face; break;
        case 0x808080u: line[x] = shadow; break;
        default: break;
      }
    }
  }
  return QPixmap::fromImage(image);
}

QIcon AppIcon() {
  EnsureResources();
  return QIcon(QStringLiteral(":/icon/k4-upgrade.png"));
}

}  // namespace k4::app
