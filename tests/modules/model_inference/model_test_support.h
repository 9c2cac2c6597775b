/*
 * Gives the model tests their fixture paths, the weight offset of the shifted fixtures, a session
 * factory that fails on demand and a counter for log lines. A test shares a FlakyFactory with the
 * object it checks, then reads the public counters to see how many sessions and runs were
 * attempted.
 */
#pragma once

#include "modules/model_inference/session_factory.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace model_test {

// Folder of the stand-in models written by tools/make_fixture_models.py.
inline QString fixture_dir()
{
    // The environment variable wins over the path compiled in; set but empty, it counts as unset.
    if (const char* env = std::getenv("ORIVENTA_FIXTURE_MODELS_DIR"); env && *env)
        return QString::fromUtf8(env);
    return QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR);
}

inline QString fixture(const QString& name)
{
    return QDir(fixture_dir()).filePath(name);
}

inline double fixture_offset()
{
    return ORIVENTA_FIXTURE_WEIGHT_OFFSET;
}

// Real sessions, with the first `fail_creations` creations and the first
// `fail_runs` runs refused on purpose.
class FlakyFactory : public oriventa::model_inference::SessionFactory {
public:
    FlakyFactory(int fail_creations, int fail_runs) : fail_creations_(fail_creations), fail_runs_(fail_runs) {}

    std::unique_ptr<Ort::Session> create(const std::string& bytes, Ort::SessionOptions& options,
                                         const std::vector<std::string>& providers) override
    {
        // Counted before the refusal, so failed attempts are included. With fail_creations 1 the
        // first call sees 1 and throws, the second sees 0 and passes: two creations, one session.
        ++creations;
        if (fail_creations_-- > 0)
            throw std::runtime_error("forced creation failure");
        return SessionFactory::create(bytes, options, providers);
    }

    std::vector<Ort::Value> run(Ort::Session& session, const char* input_name, const Ort::Value& input,
                                const std::vector<const char*>& output_names) override
    {
        ++runs;
        if (fail_runs_-- > 0)
            throw std::runtime_error("forced run failure");
        return SessionFactory::run(session, input_name, input, output_names);
    }

    int creations = 0;
    int runs = 0;

private:
    int fail_creations_;
    int fail_runs_;
};

// Lines of `lines` that contain `needle`.
inline int count_lines(const QStringList& lines, const QString& needle)
{
    int n = 0;
    for (const auto& line : lines)
        if (line.contains(needle))
            ++n;
    return n;
}

}  // namespace model_test
