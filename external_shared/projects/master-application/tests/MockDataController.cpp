// Plays the platform's data controller on the system bus for the tests:
// owns "ox.Data1", answers SetFRamStatus with true and appends each status
// it receives as one line to the file named on the command line. Prints
// "ready" once the name is owned.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>
#include <QString>

#include <cstdio>

class DataController : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "ox.Data1")

public:
    explicit DataController(const QString& path) : mPath(path) {}

public slots:
    bool SetFRamStatus(int status)
    {
        QFile file(mPath);
        if (file.open(QIODevice::Append)) {
            file.write(QByteArray::number(status) + "\n");
        }
        return true;
    }

private:
    QString mPath;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: mock-data-controller RECORD_FILE\n");
        return 2;
    }
    DataController controller(QString::fromLocal8Bit(argv[1]));
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.registerObject(QStringLiteral("/ox/data1"), &controller,
                                                  QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("ox.Data1"))) {
        std::fprintf(stderr, "mock-data-controller: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "MockDataController.moc"
