/*
 * Turns the per-step class scores of the recognition model into a line of text with a mean score.
 * The class list has to be loaded first, because a class number serves directly as an index into
 * it: the blank is 0, line n of the key file is n, and the space comes last. Nothing is kept
 * between calls.
 */
#include "modules/search_module/ocr/ctc_decode.h"

#include <QFile>

#include <cmath>
#include <stdexcept>

namespace oriventa::ocr {

std::vector<std::string> load_ctc_classes(const QString& keys_path)
{
    QFile file(keys_path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("The key list of the text recognition model cannot be read: "
                                 + keys_path.toStdString() + " (" + file.errorString().toStdString() + ")");
    std::vector<std::string> classes{std::string()};  // the blank
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        // An empty line still takes an index, since skipping it would shift every later character.
        classes.push_back(line.toStdString());
    }
    if (classes.size() == 1)
        throw std::runtime_error("The key list of the text recognition model is empty: " + keys_path.toStdString());
    classes.emplace_back(" ");
    return classes;
}

CtcText ctc_greedy_decode(const float* probs, int steps, int classes, const std::vector<std::string>& characters)
{
    CtcText out;
    if (!probs || steps <= 0 || classes <= 0)
        return out;
    double sum = 0;
    int kept = 0;
    int previous = -1;
    for (int t = 0; t < steps; ++t) {
        const float* row = probs + static_cast<size_t>(t) * classes;
        int best = 0;
        float best_p = row[0];
        for (int c = 1; c < classes; ++c) {
            // NaN never wins: a comparison with it is false.
            if (row[c] > best_p || std::isnan(best_p)) {
                best = c;
                best_p = row[c];
            }
        }
        const bool repeat = best == previous;
        // Updated for a blank as well, so that a blank separates doubled letters: classes 5 5 0 5
        // give character 5 twice, while 5 5 5 gives it once.
        previous = best;
        if (repeat || best == 0 || static_cast<size_t>(best) >= characters.size())
            continue;
        out.text += characters[static_cast<size_t>(best)];
        sum += std::isfinite(best_p) ? best_p : 0.0;
        ++kept;
    }
    out.score = kept ? sum / kept : 0.0;
    return out;
}

}  // namespace oriventa::ocr
