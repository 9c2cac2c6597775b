#pragma once
// Greedy CTC decoding of the recognition model's per-step class
// probabilities over the PP-OCR key list.

#include <QString>

#include <string>
#include <vector>

namespace oriventa::ocr {

// The model's classes: the blank first, then every line of the key file
// (line ends "\n" or "\r\n" removed), then a space. Throws
// std::runtime_error naming the file when it cannot be read or is empty.
std::vector<std::string> load_ctc_classes(const QString& keys_path);

struct CtcText {
    std::string text;   // UTF-8
    double score = 0;   // mean probability of the kept steps; 0 when none
};

// `probs`: `steps` rows of `classes` values. At each step the most probable
// class is chosen; repeats of the previous step's class and the blank (class
// 0) are dropped. Classes without an entry in `characters` are dropped too.
CtcText ctc_greedy_decode(const float* probs, int steps, int classes, const std::vector<std::string>& characters);

}  // namespace oriventa::ocr
