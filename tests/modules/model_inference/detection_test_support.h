/*
 * Gives the detector and Fernet tests their fixtures, environment settings, captured output and
 * faulty model runs. The SessionFactory subclasses override only run(), so a detector given one
 * still creates its sessions the normal way and meets the fault at inference. EnvVar and
 * StdoutCapture change state of the whole process and undo it in their destructors, so their scope
 * decides how long the change lasts.
 */
#pragma once

#include "model_test_support.h"

#include "modules/model_inference/session_factory.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace detection_test {

using model_test::fixture;

// Reads the bytes unchanged, without text mode, because encrypted models and ONNX files pass
// through here. An unreadable fixture throws, so a test cannot go on with empty data.
inline std::string read_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll().toStdString();
}

// The key the generator encrypted the stand-ins with.
inline std::string fixture_key()
{
    return read_file(fixture(QStringLiteral("detector_fixture.key")));
}

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar()
    {
        // A variable that was not set before is removed again, which is not the same as leaving it
        // empty. Nested objects for one name unwind in reverse order, each restoring what it
        // found.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Not copied, so the name must outlive the object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// Real sessions whose first `fail_runs` runs fail, safe to share between threads.
class FailingRuns : public oriventa::model_inference::SessionFactory {
public:
    explicit FailingRuns(int fail_runs, bool fail_every_run = false)
        : fail_runs_(fail_runs), fail_every_run_(fail_every_run)
    {
    }

    std::vector<Ort::Value> run(Ort::Session& session, const char* input_name, const Ort::Value& input,
                                const std::vector<const char*>& output_names) override
    {
        runs.fetch_add(1);
        // fetch_sub returns the count before the subtraction. With fail_runs 1 the first run sees
        // 1 and throws, and the next sees 0 and goes through, even when threads race.
        if (fail_every_run_ || fail_runs_.fetch_sub(1) > 0)
            throw std::runtime_error("forced run failure");
        return SessionFactory::run(session, input_name, input, output_names);
    }

    // Counts attempts, including those that were made to fail.
    std::atomic<int> runs{0};

private:
    std::atomic<int> fail_runs_;
    bool fail_every_run_;
};

// Real sessions whose outputs come back as 64-bit floats, as an export of
// another precision would give them.
class DoubleOutputs : public oriventa::model_inference::SessionFactory {
public:
    std::vector<Ort::Value> run(Ort::Session& session, const char* input_name, const Ort::Value& input,
                                const std::vector<const char*>& output_names) override
    {
        std::vector<Ort::Value> converted;
        Ort::AllocatorWithDefaultOptions allocator;
        for (Ort::Value& v : SessionFactory::run(session, input_name, input, output_names)) {
            const auto info = v.GetTensorTypeAndShapeInfo();
            const auto shape = info.GetShape();
            // The new tensor owns its memory, since the float outputs are destroyed when the loop
            // ends.
            Ort::Value d = Ort::Value::CreateTensor<double>(allocator, shape.data(), shape.size());
            const float* src = v.GetTensorData<float>();
            double* dst = d.GetTensorMutableData<double>();
            for (std::size_t i = 0; i < info.GetElementCount(); ++i)
                dst[i] = src[i];
            converted.push_back(std::move(d));
        }
        return converted;
    }
};

// Real sessions whose runs throw something that is not a std::exception.
class ThrowingOddly : public oriventa::model_inference::SessionFactory {
public:
    std::vector<Ort::Value> run(Ort::Session&, const char*, const Ort::Value&,
                                const std::vector<const char*>&) override
    {
        // An int slips past a handler for std::exception, so only a catch-all can stop it.
        throw 42;
    }
};

// Standard output of the enclosed code, split into lines.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    QStringList lines()
    {
        // The first call ends the capture and keeps the text; later calls return the same lines,
        // and anything printed after it is not included.
        if (!done_) {
            text_ = QString::fromStdString(testing::internal::GetCapturedStdout());
            done_ = true;
        }
        return text_.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    ~StdoutCapture()
    {
        // Ends a capture that nobody read, for example after a failed ASSERT, since GoogleTest
        // allows only one stdout capture at a time.
        if (!done_)
            testing::internal::GetCapturedStdout();
    }

private:
    QString text_;
    bool done_ = false;
};

}  // namespace detection_test
