#pragma once

// Small shared helpers of every process: timing and error guards, digests,
// box copies and path tests. The graphics probe lives beside them.

#include "modules/libs/log/console_line.h"
#include "modules/libs/core/graphics_probe.h"
#include "modules/libs/log/logger.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

// Wraps `func` so that each call writes its duration to standard output (not
// the log). A call that throws lets the error through and writes nothing.
template <class F>
auto time_function(QString function_name, F func)
{
    return [name = std::move(function_name), func = std::move(func)](auto&&... args) -> decltype(auto) {
        const auto start = std::chrono::steady_clock::now();
        auto seconds = [&start] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        using Result = std::invoke_result_t<const F&, decltype(args)...>;
        if constexpr (std::is_void_v<Result>) {
            std::invoke(func, std::forward<decltype(args)>(args)...);
            oriventa::console_line(timing_line(name, seconds()));
        } else {
            Result result = std::invoke(func, std::forward<decltype(args)>(args)...);
            oriventa::console_line(timing_line(name, seconds()));
            return result;
        }
    };
}

// Wraps `func` so that an ordinary error (std::exception) is logged as
// "Error in <error_msg or function name>: <what>" and the call yields
// std::nullopt; with `re_raise` the error goes on to the caller after the log
// line. A function returning void yields nothing either way.
template <class F>
auto handle_errors(QString function_name, F func, QString error_msg = {}, bool re_raise = false)
{
    return [name = std::move(function_name), func = std::move(func), error_msg = std::move(error_msg),
            re_raise](auto&&... args) {
        using Result = std::invoke_result_t<const F&, decltype(args)...>;
        using Guarded = std::conditional_t<std::is_void_v<Result>, void, std::optional<Result>>;
        try {
            if constexpr (std::is_void_v<Result>) {
                std::invoke(func, std::forward<decltype(args)>(args)...);
                return;
            } else {
                return Guarded(std::invoke(func, std::forward<decltype(args)>(args)...));
            }
        } catch (const std::exception& error) {
            const QString& where = error_msg.isEmpty() ? name : error_msg;
            logger().error(QStringLiteral("Error in ") + where + QStringLiteral(": ")
                           + QString::fromUtf8(error.what()));
            if (re_raise) {
                throw;
            }
            if constexpr (!std::is_void_v<Result>) {
                return Guarded(std::nullopt);
            }
        }
    };
}

// MD5 of the text's UTF-8 bytes, 32 lowercase hexadecimal characters.
QString generate_md5(const QString& path);

// MD5 of a picture's pixel bytes, rows one after another without the padding
// QImage keeps at the end of each row.
QString get_md5_value(const QImage& img);

// Plain copies of the first class_ids.size() boxes. Throws std::out_of_range
// when there are fewer boxes than class ids.
template <class Box, class Id>
std::vector<std::vector<typename Box::value_type>> find_big_small_box(const std::vector<Box>& boxes,
                                                                       const std::vector<Id>& class_ids)
{
    std::vector<std::vector<typename Box::value_type>> copies;
    copies.reserve(class_ids.size());
    for (size_t i = 0; i < class_ids.size(); ++i) {
        const Box& box = boxes.at(i);
        copies.emplace_back(box.begin(), box.end());
    }
    return copies;
}

// Whether given_path equals parent_path or lies below it, comparing the texts
// component by component without touching the file system. Paths with a
// drive letter (and every path on Windows) compare without regard to case.
bool is_subpath(const QString& given_path, const QString& parent_path);

// Whether the folder, resolved (absolute, "." and ".." removed, links
// followed where they exist), equals one of the listed folders or lies inside
// one of them.
bool is_path_or_subpath_in_list(const QString& given_path, const QStringList& paths);
