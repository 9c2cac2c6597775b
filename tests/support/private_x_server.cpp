#include "private_x_server.h"

PrivateXServer::PrivateXServer(QSize screen)
{
    // -displayfd: the server picks a free display and writes its number on
    // the standard output; what it says of displays it found taken goes to
    // the standard error and must not be read as the number.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                    QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()), QStringLiteral("-nolisten"),
                    QStringLiteral("tcp")});
    if (!process_.waitForStarted(5000)) {
        error_ = QStringLiteral("Xvfb did not start: ") + process_.errorString();
        return;
    }
    QByteArray number;
    for (int i = 0; i < 100 && !number.contains('\n'); ++i) {
        process_.waitForReadyRead(100);
        number += process_.readAllStandardOutput();
    }
    const QByteArray last = number.trimmed().split('\n').last();
    if (!number.contains('\n') || last.isEmpty()) {
        error_ = QStringLiteral("Xvfb gave no display: ") + QString::fromLocal8Bit(number);
        return;
    }
    display_ = QLatin1Char(':') + QString::fromLatin1(last);
}

PrivateXServer::~PrivateXServer()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}
