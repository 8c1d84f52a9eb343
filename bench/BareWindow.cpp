// The start-up benchmark's baseline: the least a Qt Widgets window costs to show and paint,
// an empty widget of the main window's size with nothing else started.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare Qt window"));
    window.resize(1180, 760);
    window.show();
    return QApplication::exec();
}
