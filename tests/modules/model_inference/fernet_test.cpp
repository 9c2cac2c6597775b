/*
 * Checks the Fernet functions against a known token, against their own output and against a file
 * encrypted by Python. decrypt reports failure through ok() and an error text, and
 * decrypt_or_throw raises the same kind of failure as an exception. encrypt_at takes the time and
 * the initialisation vector as arguments, which makes its token repeatable.
 */
#include "detection_test_support.h"

#include "modules/model_inference/fernet.h"

#include <gtest/gtest.h>

namespace fernet = oriventa::fernet;
using namespace detection_test;

namespace {

// The published token format's own example.
constexpr const char* kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// Builds the vector byte by byte, since its first byte is zero and would end a C string literal.
std::string iv_0_15()
{
    std::string iv;
    for (char c = 0; c < 16; ++c)
        iv.push_back(c);
    return iv;
}

}  // namespace

TEST(Fernet, PublishedExampleDecryptsAndEncryptsByteForByte)
{
    const auto plain = fernet::decrypt(kKey, kToken);
    ASSERT_TRUE(plain.ok()) << plain.error;
    EXPECT_EQ(*plain.bytes, "hello");

    // With key, time and vector fixed the token is fully determined, so even the signature can be
    // compared.
    const auto token = fernet::encrypt_at(kKey, "hello", 499162800, iv_0_15());
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token.bytes, kToken);
}

TEST(Fernet, RoundTripOfBinaryDataAcrossBlockSizes)
{
    // AES works in blocks of 16 bytes, so 15, 16 and 17 straddle a block edge; 0 and 16 need a
    // whole block of padding.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        std::string data;
        // The multiplication wraps round the byte range, so the data includes zero bytes and bytes
        // above 127.
        for (std::size_t i = 0; i < n; ++i)
            data.push_back(static_cast<char>(i * 37));
        const auto token = fernet::encrypt(kKey, data);
        ASSERT_TRUE(token.ok());
        const auto back = fernet::decrypt(kKey, *token.bytes + "\n");  // a trailing line break is tolerated
        ASSERT_TRUE(back.ok()) << back.error;
        EXPECT_EQ(*back.bytes, data) << n;
    }
}

TEST(Fernet, TokensMadeByAnotherImplementationDecrypt)
{
    // The generator encrypts with Python's implementation.
    const auto plain = fernet::decrypt(fixture_key(), read_file(fixture(QStringLiteral("yolox_planted.fernet"))));
    ASSERT_TRUE(plain.ok()) << plain.error;
    EXPECT_EQ(*plain.bytes, read_file(fixture(QStringLiteral("yolox_planted.onnx"))));
}

TEST(Fernet, EveryDefectIsAClearFailure)
{
    const std::string good = kToken;
    std::string flipped_cipher = good;
    // Choosing between A and B guarantees a different character that is still valid base64, so the
    // failure comes from the signature and not from decoding.
    flipped_cipher[40] = flipped_cipher[40] == 'A' ? 'B' : 'A';
    std::string flipped_mac = good;
    // The last four characters hold one byte and the padding; the one before them carries only
    // signature bits.
    flipped_mac[good.size() - 5] = flipped_mac[good.size() - 5] == 'A' ? 'B' : 'A';
    const auto other_version = *fernet::encrypt_at(kKey, "hello", 0, iv_0_15()).bytes;
    std::string v81 = other_version;
    // The signature is not renewed, yet the expected error names the version, so the version must
    // be checked before the signature.
    v81[0] = 'h';  // first byte 0x80 -> 0x84

    // The 40 character token decodes to 30 bytes, fewer than the 25 byte header and 32 byte
    // signature need. The short key is valid base64 but yields only 5 bytes.
    struct Case {
        const char* name;
        std::string key;
        std::string token;
        const char* error_part;
    } cases[] = {
        {"wrong key", "pCGMvl5o_3zWeJ2WkNyY37WzUOwNCOGllWRdQ3OLGUA=", good, "signature"},
        {"altered ciphertext", kKey, flipped_cipher, "signature"},
        {"altered signature", kKey, flipped_mac, "signature"},
        {"other version byte", kKey, v81, "version"},
        {"not base64", kKey, "gAAAA*AAdwJ6w", "base64"},
        {"too short", kKey, good.substr(0, 40), "length"},
        {"empty", kKey, "", "length"},
        {"short key", "c2hvcnQ=", good, "32 url-safe"},
        {"key not base64", "%%%%", good, "32 url-safe"},
    };
    for (const Case& c : cases) {
        const auto r = fernet::decrypt(c.key, c.token);
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.name << ": " << r.error;
        // No key material in the text.
        EXPECT_EQ(r.error.find(c.key), std::string::npos) << c.name;
    }
    // The throwing form must reject the same bad key.
    EXPECT_THROW(fernet::decrypt_or_throw("c2hvcnQ=", good), std::runtime_error);
}
