#pragma once
// Prints "The function 'name' took 0.0123 seconds to run." when a timed
// operation returns normally; a call that ends in an error prints nothing.

#include <chrono>
#include <cstdio>
#include <exception>

class FunctionTimer {
public:
    explicit FunctionTimer(const char* name)
        : name_(name), start_(std::chrono::steady_clock::now()), exceptions_(std::uncaught_exceptions())
    {
    }
    FunctionTimer(const FunctionTimer&) = delete;
    FunctionTimer& operator=(const FunctionTimer&) = delete;
    ~FunctionTimer()
    {
        if (std::uncaught_exceptions() > exceptions_)
            return;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        std::printf("The function '%s' took %.4f seconds to run.\n", name_, elapsed.count());
        std::fflush(stdout);
    }

private:
    const char* name_;
    std::chrono::steady_clock::time_point start_;
    int exceptions_;
};
