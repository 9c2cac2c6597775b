#pragma once
// The texts and the percentage of the scan-progress strip.

#include <QString>
#include <QVariant>

#include <optional>

namespace scan_progress_text {

// Whole seconds as hours:minutes:seconds ("0:05:07"), with the days first
// from one day on ("1 day, 2:03:04", "2 days, 7:33:20").
QString duration_text(qint64 seconds);

// The time-left part of the strip's text: a text estimate as it comes, a
// number of seconds as a duration; nullopt when the record has none (a
// remaining time of 0 is an estimate: the job's last record).
std::optional<QString> estimate_text(const QVariant& estimate);

// done / total × 100 truncated; 0 for a total that is not positive.
int percent(double done, double total);

} // namespace scan_progress_text
