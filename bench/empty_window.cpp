// The window benchmark's baseline: the least a Qt Widgets program does to show a window, an
// empty widget of the given size that cannot be resized, as the helper's cannot.
#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int width = argc == 3 ? std::atoi(argv[1]) : 0;
    int height = argc == 3 ? std::atoi(argv[2]) : 0;
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "usage: empty_window WIDTH HEIGHT\n");
        return 64;
    }
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("Empty Window");
    window.setFixedSize(width, height);
    window.show();
    return QApplication::exec();
}
