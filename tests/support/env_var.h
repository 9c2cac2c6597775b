#pragma once
// Sets an environment variable for the life of the object and puts back what
// was there before (or removes it).

#include <QByteArray>
#include <QtGlobal>

#include <cstdlib>
#include <optional>
#include <string>

class EnvVar {
public:
    EnvVar(const char* name, const QByteArray& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        qputenv(name, value);
    }
    ~EnvVar()
    {
        if (old_)
            qputenv(name_, QByteArray::fromStdString(*old_));
        else
            qunsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};
