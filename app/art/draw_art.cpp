// Draws the window's pictures at build time, so that they are made from code that can
// be read and changed rather than from opaque files:
//   <out>/pictures/149.png ... 160.png  the six state pictures (50x16, RESET and BLANK 49x16)
//   <out>/icon/k4-upgrade.png           the 32x32 icon in the sixteen standard colours
//   <out>/icon/k4-upgrade.svg           the same icon as a scalable image, pixel for pixel
//
// The state pictures use the three greys that the window maps to the desktop's own 3D
// colours when it loads them (light 223, face 192, shadow 128).
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTextStream>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// ---- a small bold pixel font for the state words ----

struct Glyph {
  std::array<const char*, 7> rows;
};

const std::map<char, Glyph>& Font() {
  static const std::map<char, Glyph> font = {
      {'A', {{".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}}},
      {'D', {{"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}}},
      {'E', {{"#####", "#....", "#....", "####.", "#....", "#....", "#####"}}},
      {'F', {{"#####", "#....", "#....", "####.", "#....", "#....", "#...."}}},
      {'G', {{".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."}}},
      {'I', {{"###", ".#.", ".#.", ".#.", ".#.", ".#.", "###"}}},
      {'L', {{"#....", "#....", "#....", "#....", "#....", "#....", "#####"}}},
      {'N', {{"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}}},
      {'P', {{"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}}},
      {'R', {{"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}}},
      {'S', {{".####", "#....", "#....", ".###.", "....#", "....#", "####."}}},
      {'T', {{"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}}},
      {'U', {{"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}}},
      {'Y', {{"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}}},
  };
  return font;
}

int GlyphWidth(char c) { return static_cast<int>(std::string(Font().at(c).rows[0]).size()) + 1; }

// Bold: every stroke pixel is also set one pixel to its right.
void DrawWord(QImage& image, const std::string& word, QColor ink, QColor shadow) {
  int width = -1;
  for (char c : word) width += GlyphWidth(c) + 1;
  int x = (image.width() - width) / 2;
  const int y = (image.height() - 7) / 2;
  auto plot = [&](int px, int py, QColor colour) {
    if (px > 0 && py > 0 && px < image.width() - 1 && py < image.height() - 1)
      image.setPixelColor(px, py, colour);
  };
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0 && !shadow.isValid()) continue;
    int cx = x;
    for (char c : word) {
      const Glyph& g = Font().at(c);
      for (int row = 0; row < 7; ++row) {
        const std::string line = g.rows[row];
        for (int col = 0; col < static_cast<int>(line.size()); ++col) {
          if (line[col] != '#') continue;
          for (int dx = 0; dx < 2; ++dx) {
            if (pass == 0) plot(cx + col + dx + 1, y + row + 1, shadow);
            else plot(cx + col + dx, y + row, ink);
          }
        }
      }
      cx += GlyphWidth(c) + 1;
    }
  }
}

const QColor kLight(223, 223, 223);
const QColor kFace(192, 192, 192);
const QColor kShadow(128, 128, 128);
const QColor kWhite(255, 255, 255);

// A picture with a one-pixel sunken edge in the 3D greys around `background`.
QImage Picture(int width, QColor background) {
  QImage image(width, 16, QImage::Format_RGB32);
  image.fill(background);
  for (int x = 0; x < width; ++x) {
    image.setPixelColor(x, 0, kShadow);
    image.setPixelColor(x, 15, kWhite);
  }
  for (int y = 0; y < 16; ++y) {
    image.setPixelColor(0, y, kShadow);
    image.setPixelColor(width - 1, y, kWhite);
  }
  image.setPixelColor(width - 1, 0, kLight);
  image.setPixelColor(0, 15, kLight);
  return image;
}

struct StatePicture {
  int id;
  int width;
  const char* word;  // empty: plain
  QColor ink;
  QColor background;
  QColor shadow;  // invalid: none
};

// ---- the icon: a desktop computer linked by a cable to a phone ----

// The sixteen standard colours.
enum Ink : char {
  Clear = '.', Black = 'k', Maroon = 'm', Green = 'g', Olive = 'o', Navy = 'n', Purple = 'p',
  Teal = 't', Silver = 's', Grey = 'd', Red = 'r', Lime = 'l', Yellow = 'y', Blue = 'b',
  Fuchsia = 'f', Aqua = 'a', White = 'w'
};

const std::map<char, QColor>& Palette() {
  static const std::map<char, QColor> palette = {
      {Black, QColor(0, 0, 0)},       {Maroon, QColor(128, 0, 0)},   {Green, QColor(0, 128, 0)},
      {Olive, QColor(128, 128, 0)},   {Navy, QColor(0, 0, 128)},     {Purple, QColor(128, 0, 128)},
      {Teal, QColor(0, 128, 128)},    {Silver, QColor(192, 192, 192)}, {Grey, QColor(128, 128, 128)},
      {Red, QColor(255, 0, 0)},       {Lime, QColor(0, 255, 0)},     {Yellow, QColor(255, 255, 0)},
      {Blue, QColor(0, 0, 255)},      {Fuchsia, QColor(255, 0, 255)}, {Aqua, QColor(0, 255, 255)},
      {White, QColor(255, 255, 255)},
  };
  return palette;
}

struct Grid {
  std::array<std::string, 32> rows;
  Grid() { rows.fill(std::string(32, Clear)); }
  void Set(int x, int y, char ink) {
    if (x >= 0 && y >= 0 && x < 32 && y < 32) rows[y][x] = ink;
  }
  // Filled box from (x0,y0) to (x1,y1) inclusive.
  void Fill(int x0, int y0, int x1, int y1, char ink) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) Set(x, y, ink);
  }
  // Box with a one-pixel outline.
  void Box(int x0, int y0, int x1, int y1, char outline, char fill) {
    Fill(x0, y0, x1, y1, outline);
    Fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, fill);
  }
};

Grid Icon() {
  Grid g;
  // Monitor: silver case, navy screen with a few lines of text and a highlight.
  g.Box(0, 2, 19, 16, Black, Silver);
  g.Box(2, 4, 17, 13, Grey, Navy);
  g.Fill(4, 6, 11, 6, Aqua);
  g.Fill(4, 8, 14, 8, White);
  g.Fill(4, 10, 9, 10, White);
  g.Fill(4, 14, 4, 14, Lime);  // power light
  g.Fill(15, 14, 17, 14, Grey);
  // Stand and the system unit below it.
  g.Fill(8, 17, 11, 18, Grey);
  g.Box(1, 19, 19, 25, Black, Silver);
  g.Fill(3, 21, 9, 21, Grey);  // drive slot
  g.Fill(3, 23, 9, 23, Grey);
  g.Fill(16, 22, 17, 22, Green);  // activity light
  g.Fill(2, 20, 18, 20, White);   // top edge highlight
  // The phone: antenna, black body, teal screen, keypad.
  g.Fill(29, 3, 29, 6, Black);
  g.Box(23, 6, 30, 25, Black, Grey);
  g.Box(24, 8, 29, 14, Black, Teal);
  g.Fill(25, 10, 27, 10, Aqua);
  g.Fill(25, 12, 28, 12, Aqua);
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 3; ++col) g.Set(24 + 2 * col, 16 + 2 * row, White);
  g.Fill(26, 24, 27, 24, Silver);  // the phone's socket
  // The cable from the back of the system unit round to the phone's socket.
  g.Fill(20, 22, 21, 22, Black);
  g.Fill(21, 23, 21, 28, Black);
  g.Fill(22, 29, 25, 29, Black);
  g.Fill(26, 26, 26, 28, Black);
  g.Set(21, 29, Black);
  g.Fill(25, 26, 27, 27, Yellow);  // the plug
  g.Set(26, 27, Black);
  return g;
}

bool SaveIconPng(const Grid& g, const QString& path) {
  QImage image(32, 32, QImage::Format_Indexed8);
  QList<QRgb> table;
  std::map<char, int> index;
  index[Clear] = 0;
  table.push_back(qRgba(0, 0, 0, 0));
  for (const auto& [key, colour] : Palette()) {
    index[key] = static_cast<int>(table.size());
    table.push_back(colour.rgb());
  }
  image.setColorTable(table);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) image.setPixel(x, y, static_cast<uint>(index.at(g.rows[y][x])));
  return image.save(path, "PNG");
}

// One rectangle per run of equal pixels in a row: the SVG shows exactly the PNG's pixels.
bool SaveIconSvg(const Grid& g, const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  QTextStream out(&file);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" "
         "viewBox=\"0 0 32 32\" shape-rendering=\"crispEdges\">\n"
      << "<title>Desktop computer linked by a cable to a phone</title>\n";
  for (int y = 0; y < 32; ++y) {
    int x = 0;
    while (x < 32) {
      const char ink = g.rows[y][x];
      int end = x;
      while (end < 32 && g.rows[y][end] == ink) ++end;
      if (ink != Clear) {
        out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << end - x
            << "\" height=\"1\" fill=\"" << Palette().at(ink).name() << "\"/>\n";
      }
      x = end;
    }
  }
  out << "</svg>\n";
  return out.status() == QTextStream::Ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(out + "/pictures") || !QDir().mkpath(out + "/icon")) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  const QColor none;
  const std::array<StatePicture, 6> pictures = {{
      {149, 50, "FAIL", QColor(255, 0, 0), kFace, none},
      {150, 50, "PASS", QColor(0, 255, 0), kFace, QColor(0, 96, 0)},
      {151, 50, "READY", QColor(0, 128, 0), kFace, none},
      {152, 50, "RUNNING", QColor(255, 255, 0), kFace, QColor(128, 128, 0)},
      {159, 49, "RESET", QColor(255, 255, 0), QColor(255, 0, 0), QColor(128, 0, 0)},
      {160, 49, "", QColor(), kFace, none},
  }};
  bool ok = true;
  for (const StatePicture& p : pictures) {
    QImage image = Picture(p.width, p.background);
    if (*p.word) DrawWord(image, p.word, p.ink, p.shadow);
    ok = image.save(QString("%1/pictures/%2.png").arg(out).arg(p.id), "PNG") && ok;
  }
  const Grid icon = Icon();
  ok = SaveIconPng(icon, out + "/icon/k4-upgrade.png") && ok;
  ok = SaveIconSvg(icon, out + "/icon/k4-upgrade.svg") && ok;
  if (!ok) std::fprintf(stderr, "cannot write the pictures into %s\n", argv[1]);
  return ok ? 0 : 1;
}
