#pragma once
// An X server of the test's own (Xvfb), for tests that need a real screen:
// the server picks a free display itself, so tests running side by side
// never meet, and it ends with the object.

#include <QProcess>
#include <QSize>
#include <QString>

class PrivateXServer {
public:
    explicit PrivateXServer(QSize screen = QSize(1600, 1000));
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N" once the server runs; empty when it did not start (error() says why).
    QString display() const { return display_; }
    QString error() const { return error_; }

private:
    QProcess process_;
    QString display_;
    QString error_;
};
