// The weight decoder: arbitrary model bytes (initialisers of every type, raw
// and typed data, external data offsets) shifted by a fixed offset. External
// data may only be read from the scratch folder, where one small file lives.
#include "fuzz_support.h"
#include "modules/model_inference/model_bytes.h"

#include <QFile>

#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const QString folder = fuzz_support::scratch_folder();
    QFile weights(folder + QStringLiteral("/weights.bin"));
    if (weights.open(QIODevice::WriteOnly))
        weights.write(QByteArray(4096, '\x3f'));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string model(reinterpret_cast<const char*>(data), size);
    try {
        const std::string shifted = oriventa::model_inference::shift_model_bytes(model, 0.25, fuzz_support::scratch_folder());
        (void)shifted;
    } catch (const std::exception&) {
        // A clear refusal is the expected answer to a damaged model.
    }
    return 0;
}
