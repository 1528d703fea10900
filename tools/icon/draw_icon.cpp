// Draws the application icon: a rounded square in deep blue with a white shield holding three
// connected nodes (a network seen from inside). Written at build time so that the icon is
// source, not a binary blob.
//
//   draw-icon OUTPUT.png [SIZE]
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: draw-icon OUTPUT.png [SIZE]\n");
        return 64;
    }
    const int size = argc == 3 ? std::atoi(argv[2]) : 512;
    if (size < 16 || size > 4096) {
        std::fprintf(stderr, "draw-icon: SIZE must be 16 to 4096\n");
        return 64;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 512.0, size / 512.0);

    // The tile, inset as desktop icons are, with a soft top-to-bottom light.
    QLinearGradient tile(0, 40, 0, 472);
    tile.setColorAt(0, QColor(38, 110, 214));
    tile.setColorAt(1, QColor(17, 52, 128));
    painter.setPen(Qt::NoPen);
    painter.setBrush(tile);
    painter.drawRoundedRect(QRectF(40, 40, 432, 432), 96, 96);

    // The shield.
    QPainterPath shield;
    shield.moveTo(256, 104);
    shield.cubicTo(316, 136, 360, 144, 392, 144);
    shield.cubicTo(392, 286, 348, 370, 256, 416);
    shield.cubicTo(164, 370, 120, 286, 120, 144);
    shield.cubicTo(152, 144, 196, 136, 256, 104);
    painter.setBrush(QColor(255, 255, 255, 235));
    painter.drawPath(shield);

    // Three nodes and their links.
    const QPointF nodes[] = {{256, 196}, {196, 300}, {316, 300}};
    painter.setPen(QPen(QColor(28, 84, 176), 14, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(nodes[0], nodes[1]);
    painter.drawLine(nodes[0], nodes[2]);
    painter.drawLine(nodes[1], nodes[2]);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(28, 84, 176));
    for (const QPointF& node : nodes) painter.drawEllipse(node, 30, 30);
    painter.setBrush(QColor(52, 199, 89));
    painter.drawEllipse(nodes[0], 16, 16);
    painter.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "draw-icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
