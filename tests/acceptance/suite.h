#pragma once
// What the journeys share: one X server, one installation with its data
// folders and one folder of test pictures, made once for the whole suite and
// removed with it.

#include "program_session.h"
#include "test_library.h"

#include <QJsonValue>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace acceptance {

class Suite : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    static Suite& get();
    // Why the suite cannot run here (no Xvfb, no xdotool, ...); empty when it can.
    const QString& unavailable() const { return unavailable_; }
    const Installation& installation() const { return inst_; }
    const TestLibrary& library() const { return library_; }
    const QString& display() const { return x_->display(); }

    // Rows of the library database (read-only; 0 when it does not exist yet).
    long long count(const QString& sql) const;
    // The first column of every row of a query, as text (read-only).
    QStringList strings(const QString& sql) const;
    // A settings.json value (the whole file is read anew).
    QJsonValue setting_value(const QString& key) const;
    // Replaces one settings.json value while the program is not running.
    void set_setting_value(const QString& key, const QJsonValue& value) const;

private:
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<XServer> x_;
    Installation inst_;
    TestLibrary library_;
    QString unavailable_;
};

// Skips the test when the suite cannot run on this machine.
#define ACCEPTANCE_REQUIRE_SUITE()                                                                   \
    do {                                                                                             \
        if (!::acceptance::Suite::get().unavailable().isEmpty())                                      \
            GTEST_SKIP() << ::acceptance::Suite::get().unavailable().toStdString();                   \
    } while (0)

} // namespace acceptance
