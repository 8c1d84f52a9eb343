// The start-up benchmark's baseline: the least a Qt Widgets window costs to show and paint,
// an empty widget with nothing else started, at the size given as --size=WIDTHxHEIGHT (the
// benchmark passes the application's window size as it saw it).
#include <QApplication>
#include <QString>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    int width = 0;
    int height = 0;
    for (const QString& argument : QApplication::arguments()) {
        if (!argument.startsWith(QLatin1String("--size="))) continue;
        const QStringList parts = argument.mid(7).split(QLatin1Char('x'));
        if (parts.size() == 2 && parts[0].toInt() > 0 && parts[1].toInt() > 0) {
            width = parts[0].toInt();
            height = parts[1].toInt();
        }
    }
    if (width == 0) {
        qWarning("usage: orvane_bare_window --size=WIDTHxHEIGHT");
        return 2;
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare Qt window"));
    window.resize(width, height);
    window.show();
    return QApplication::exec();
}
