// Draws the program's own pictures (the About page's background and logos,
// the tray and window icons, buttons' pictures no style has) into the folder
// given; run at build time, the results are compiled into the program.
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>
#include <vector>

namespace {

// The program's mark: a disc with a ring (Q) and a chevron (V) through it.
void DrawMark(QPainter& p, const QRectF& r) {
  p.setRenderHint(QPainter::Antialiasing);
  QRadialGradient disc(r.center() - QPointF(r.width() * 0.2, r.height() * 0.2), r.width() * 0.8);
  disc.setColorAt(0, QColor(0xff, 0xc8, 0x4a));
  disc.setColorAt(1, QColor(0xe0, 0x6a, 0x10));
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(r);
  const double w = r.width();
  QPen ring(Qt::white, w * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(r.adjusted(w * 0.2, w * 0.2, -w * 0.2, -w * 0.2));
  QPainterPath v;
  v.moveTo(r.left() + w * 0.36, r.top() + w * 0.36);
  v.lineTo(r.left() + w * 0.55, r.top() + w * 0.62);
  v.lineTo(r.left() + w * 0.86, r.top() + w * 0.86);
  p.setPen(QPen(QColor(0x1b, 0x3e, 0x6e), w * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(v);
}

QImage Background() {
  QImage img(500, 400, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 500, 400);
  sky.setColorAt(0, QColor(0x0c, 0x1e, 0x3a));
  sky.setColorAt(0.6, QColor(0x16, 0x3d, 0x66));
  sky.setColorAt(1, QColor(0x1f, 0x5a, 0x86));
  p.fillRect(img.rect(), sky);
  // A small office network: nodes joined to their neighbours.
  unsigned seed = 12345;
  auto next = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % static_cast<unsigned>(n));
  };
  std::vector<QPointF> nodes;
  for (int i = 0; i < 34; ++i) nodes.emplace_back(next(500), next(400));
  p.setPen(QPen(QColor(255, 255, 255, 34), 1));
  for (size_t i = 0; i < nodes.size(); ++i)
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      const QPointF d = nodes[i] - nodes[j];
      if (d.x() * d.x() + d.y() * d.y() < 110 * 110) p.drawLine(nodes[i], nodes[j]);
    }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 70));
  for (const QPointF& n : nodes) p.drawEllipse(n, 2.5, 2.5);
  // Two wide arcs: the gateway's view of the outside.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0xff, 0xb0, 0x40, 60), 18));
  p.drawArc(QRectF(260, -180, 480, 480), 180 * 16, 90 * 16);
  p.setPen(QPen(QColor(0x7f, 0xc8, 0xff, 45), 10));
  p.drawArc(QRectF(300, -120, 400, 400), 190 * 16, 70 * 16);
  return img;
}

// The maker's badge: a rounded plate with three lanes meeting at a gate.
QImage MakerLogo() {
  QImage img(150, 44, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient plate(0, 0, 0, 44);
  plate.setColorAt(0, QColor(0x3a, 0x8d, 0xe0));
  plate.setColorAt(1, QColor(0x1a, 0x4f, 0x9c));
  p.setPen(QPen(QColor(255, 255, 255, 160), 1.5));
  p.setBrush(plate);
  p.drawRoundedRect(QRectF(1, 1, 148, 42), 10, 10);
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
  for (int i = 0; i < 3; ++i) {
    QPainterPath lane;
    lane.moveTo(14, 10 + 12 * i);
    lane.cubicTo(50, 10 + 12 * i, 60, 22, 90, 22);
    p.drawPath(lane);
  }
  p.setBrush(Qt::white);
  p.drawRect(QRectF(92, 12, 6, 20));
  p.drawLine(QPointF(104, 22), QPointF(136, 22));
  QPainterPath head;
  head.moveTo(136, 15);
  head.lineTo(143, 22);
  head.lineTo(136, 29);
  p.drawPath(head);
  return img;
}

QImage Mark(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  const double m = size >= 32 ? size * 0.04 : 0.5;
  DrawMark(p, QRectF(m, m, size - 2 * m, size - 2 * m));
  return img;
}

// The connections tree's icons in one strip of 16 x 16 cells: client,
// selected client, session, selected session, connection, selected
// connection. A selected icon sits on a light blue tile.
QImage TreeIcons() {
  QImage img(6 * 16, 16, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < 6; ++i) {
    p.save();
    p.translate(16 * i, 0);
    if (i % 2) {
      p.setPen(QPen(QColor(51, 153, 255), 1));
      p.setBrush(QColor(204, 230, 255));
      p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
    }
    const QColor ink(40, 70, 130);
    p.setPen(QPen(ink, 1.2));
    switch (i / 2) {
      case 0:  // a computer: screen and stand
        p.setBrush(QColor(170, 210, 250));
        p.drawRect(QRectF(2.5, 2.5, 11, 8));
        p.drawLine(QPointF(8, 10.5), QPointF(8, 13));
        p.drawLine(QPointF(4.5, 13.5), QPointF(11.5, 13.5));
        break;
      case 1:  // a person: head and shoulders
        p.setBrush(QColor(250, 200, 120));
        p.drawEllipse(QRectF(5, 2, 6, 6));
        p.setBrush(QColor(90, 150, 220));
        p.drawChord(QRectF(2.5, 8.5, 11, 12), 0, 180 * 16);
        break;
      case 2:  // a connection: two arrows both ways
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(30, 140, 60), 1.6));
        p.drawLine(QPointF(3, 5.5), QPointF(13, 5.5));
        p.drawLine(QPointF(10, 3), QPointF(13, 5.5));
        p.drawLine(QPointF(10, 8), QPointF(13, 5.5));
        p.setPen(QPen(QColor(200, 80, 40), 1.6));
        p.drawLine(QPointF(3, 10.5), QPointF(13, 10.5));
        p.drawLine(QPointF(6, 8), QPointF(3, 10.5));
        p.drawLine(QPointF(6, 13), QPointF(3, 10.5));
        break;
    }
    p.restore();
  }
  return img;
}

// The users page's letter button: an envelope.
QImage MailIcon() {
  QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(40, 70, 130), 1));
  p.setBrush(QColor(255, 250, 225));
  p.drawRect(QRectF(1.5, 3.5, 13, 9));
  p.drawPolyline(QPolygonF({QPointF(1.5, 3.5), QPointF(8, 9), QPointF(14.5, 3.5)}));
  return img;
}

// The users page's button of the outside recalculation: a calculator.
QImage RecalcIcon() {
  QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setPen(QPen(QColor(60, 60, 60), 1));
  p.setBrush(QColor(200, 205, 215));
  p.drawRect(2, 0, 11, 15);
  p.setBrush(QColor(170, 220, 160));
  p.drawRect(4, 2, 7, 3);
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) p.fillRect(4 + 3 * col, 7 + 3 * row, 2, 2, QColor(40, 70, 130));
  return img;
}

// The face of the tree's round action button (drawn stretched).
QImage ActionButton() {
  QImage img(137, 25, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 25);
  g.setColorAt(0, QColor(255, 255, 255));
  g.setColorAt(1, QColor(214, 234, 255));
  p.setBrush(g);
  p.setPen(QPen(QColor(153, 204, 255), 1.5));
  p.drawRoundedRect(QRectF(0.75, 0.75, 135.5, 23.5), 5, 5);
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/");
  const bool ok = Background().save(dir + QStringLiteral("AboutBackGrng.png")) &&
                  MakerLogo().save(dir + QStringLiteral("LogoBrelinBlue.png")) &&
                  Mark(72).save(dir + QStringLiteral("AboutQVLogo.png")) &&
                  Mark(16).save(dir + QStringLiteral("Quorvane16Ico.png")) &&
                  Mark(32).save(dir + QStringLiteral("Quorvane32Ico.png")) &&
                  TreeIcons().save(dir + QStringLiteral("ImagesConnectTab.png")) &&
                  ActionButton().save(dir + QStringLiteral("Button10.png")) &&
                  MailIcon().save(dir + QStringLiteral("MailIcon.png")) &&
                  RecalcIcon().save(dir + QStringLiteral("RecalcIcon.png"));
  if (!ok) std::fprintf(stderr, "draw_artwork: cannot write into %s\n", argv[1]);
  return ok ? 0 : 1;
}
