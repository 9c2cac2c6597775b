// Fernet tokens: parsing, signature check and decryption with a fixed key.
// Any token that decrypts must be one the key made, so encrypting its
// plaintext again must round-trip.
#include "fuzz_support.h"
#include "modules/model_inference/fernet.h"

#include <string>

namespace {
// A fixture key of the tests, not a product secret.
constexpr std::string_view kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string token(reinterpret_cast<const char*>(data), size);
    const oriventa::fernet::Result result = oriventa::fernet::decrypt(kKey, token);
    if (result.ok() == !result.error.empty())
        fuzz_support::invariant_broken("result carries both or neither of bytes and error");
    if (result.ok()) {
        const auto again = oriventa::fernet::encrypt(kKey, *result.bytes);
        const auto back = again.ok() ? oriventa::fernet::decrypt(kKey, *again.bytes) : again;
        if (!back.ok() || *back.bytes != *result.bytes)
            fuzz_support::invariant_broken("round trip of a decrypted token");
    }
    // Read in pieces (their sizes taken from the bytes themselves), the
    // token gives what decrypt() gives: the verdict, and the same bytes.
    const std::size_t piece = size == 0 ? 1 : std::size_t(data[0] % 61) + 1;
    for (const auto mode : {oriventa::fernet::TokenReader::Mode::Verify, oriventa::fernet::TokenReader::Mode::Decrypt}) {
        oriventa::fernet::TokenReader reader(kKey, mode);
        std::string plain;
        bool ok = true;
        for (std::size_t at = 0; ok && at < token.size(); at += piece)
            ok = reader.feed(std::string_view(token).substr(at, piece), &plain);
        ok = ok && reader.finish(&plain);
        if (ok != result.ok())
            fuzz_support::invariant_broken("the token read in pieces and read whole disagree");
        if (!ok && reader.error() != result.error)
            fuzz_support::invariant_broken("the token read in pieces fails for another reason");
        if (ok && mode == oriventa::fernet::TokenReader::Mode::Decrypt && plain != *result.bytes)
            fuzz_support::invariant_broken("the token read in pieces gives other bytes");
    }
    // The key side must refuse malformed keys cleanly as well.
    const auto odd_key = oriventa::fernet::decrypt(token.substr(0, 44), "gAAAAA");
    (void)odd_key;
    return 0;
}
