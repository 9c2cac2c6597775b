/*
 * Builds, checks and decrypts Fernet tokens: base64 text holding a version byte, an 8-byte
 * timestamp, a 16-byte IV, AES-128-CBC ciphertext and an HMAC-SHA256 signature over all that
 * precedes it. decrypt() takes a whole token and releases plain text only after the signature
 * matches. TokenReader does the same work on text arriving in pieces, through calls to feed()
 * closed by one finish(); its plain text comes out before the signature can be checked, so it
 * counts only once finish() returns true. Both ways share the key splitting, the base64 digit
 * table and the error texts.
 */
#include "modules/model_inference/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace oriventa::fernet {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kMac = 32;
constexpr std::size_t kBlock = 16;

// Gives 0 to 63 for a digit of either alphabet and -1 for anything else. '=' also gives -1, so the
// decoders handle it before calling this.
int b64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
}

// URL-safe base64 (the standard alphabet is accepted too); line breaks and
// blanks are skipped, '=' may only close the text.
std::optional<std::string> b64_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t digits = 0;
    bool padding = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        if (c == '=') {
            // After the first '=' only blanks and further '=' are accepted. Their number is not
            // checked, and text without padding decodes as well.
            padding = true;
            continue;
        }
        const int v = b64_value(c);
        if (v < 0 || padding)
            return std::nullopt;
        // Bits collect at the low end of acc; only the lowest `bits` of them are still pending,
        // and older ones fall off the top harmlessly because the type is unsigned. For "TW" the
        // digits 19 and 22 give 19 * 64 + 22 = 1238 with 12 bits, so 1238 >> 4 = 77 ('M') goes out
        // and 4 bits wait.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        ++digits;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // A single digit in the last group carries 6 bits, too few for a byte. Two digits left over
    // give one byte and three give two.
    if (digits % 4 == 1)
        return std::nullopt;
    return out;
}

std::string b64_encode(std::string_view bytes)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Exact output size, since each started group of 3 bytes takes 4 characters: 32 bytes give 34
    // / 3 * 4 = 44.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast through uint8_t stops a negative char from being sign-extended over the
        // neighbouring bytes.
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16)
                                | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8)
                                | std::uint32_t(std::uint8_t(bytes[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // The missing bytes count as zero bits. A lone 0x80 becomes n = 0x800000, whose top two digits
    // are 32 and 0, written as "gA==".
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16)
                                | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

struct Keys {
    std::string signing;     // first 16 bytes
    std::string encryption;  // last 16 bytes
};

// Keeps key bytes out of freed memory.
struct Wiped {
    std::string s;
    ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

// The decoded key must be exactly 32 bytes, that is 43 digits with or without the closing '='. Bad
// base64 and a wrong length both give nullopt, and the joined buffer is wiped on either way out.
std::optional<Keys> split_key(std::string_view key_text)
{
    auto raw = b64_decode(key_text);
    if (!raw || raw->size() != 32) {
        if (raw)
            OPENSSL_cleanse(raw->data(), raw->size());
        return std::nullopt;
    }
    Keys k{raw->substr(0, 16), raw->substr(16, 16)};
    OPENSSL_cleanse(raw->data(), raw->size());
    return k;
}

std::optional<std::array<unsigned char, kMac>> hmac_sha256(const std::string& key, std::string_view data)
{
    std::array<unsigned char, kMac> mac{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len)
        || len != kMac)
        return std::nullopt;
    return mac;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Key and IV are handed over as bare pointers, so both must hold 16 bytes; split_key() and the
// callers' length checks see to that.
std::optional<std::string> aes_cbc(bool encrypting, const std::string& key, std::string_view iv,
                                   std::string_view input)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return std::nullopt;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypting ? 1 : 0) != 1)
        return std::nullopt;
    // One spare block: encryption pads by 1 to 16 bytes, so 32 bytes of input become 48.
    std::string out(input.size() + kBlock, '\0');
    int n1 = 0;
    int n2 = 0;
    // EVP_CipherUpdate takes an int length; feed large models in slices.
    std::size_t done = 0;
    std::size_t written = 0;
    while (done < input.size()) {
        // A slice of 2^30 bytes fits an int and is a multiple of the block size. The context
        // carries the chaining from one slice to the next.
        const std::size_t chunk = std::min<std::size_t>(input.size() - done, std::size_t(1) << 30);
        if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &n1,
                             reinterpret_cast<const unsigned char*>(input.data()) + done,
                             static_cast<int>(chunk))
            != 1)
            return std::nullopt;
        done += chunk;
        written += static_cast<std::size_t>(n1);
    }
    // When encrypting, this writes the padded last block; when decrypting, it checks and strips
    // the padding. On failure the buffer may already hold plain text, hence the wipe.
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &n2) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    // Cuts off the unused room. Decrypting 32 bytes that hold 20 gives 16 from the update and 4
    // from the final call.
    out.resize(written + static_cast<std::size_t>(n2));
    return out;
}

Result failure(std::string text)
{
    return Result{std::nullopt, std::move(text)};
}

}  // namespace

Result decrypt(std::string_view key_text, std::string_view token)
{
    const auto keys = split_key(key_text);
    if (!keys)
        return failure("Fernet key must be 32 url-safe base64-encoded bytes");
    // These copies are wiped on every return below.
    Wiped signing{keys->signing};
    Wiped encryption{keys->encryption};

    const auto data = b64_decode(token);
    if (!data)
        return failure("invalid token: not url-safe base64");
    // The smallest token has 25 + 16 + 32 = 73 bytes, because padding makes at least one cipher
    // block even for empty plain text. The size comparison must come first: on a shorter token the
    // unsigned subtraction would wrap around.
    if (data->size() < kHeader + kMac || (data->size() - kHeader - kMac) % kBlock != 0
        || data->size() == kHeader + kMac)
        return failure("invalid token: wrong length");
    // Plain char may be signed, in which case 0x80 would read as -128 and never equal kVersion.
    if (static_cast<unsigned char>((*data)[0]) != kVersion)
        return failure("invalid token: unknown version");

    // The signature covers the header too, so a changed timestamp or IV is noticed. The timestamp
    // is not compared with the clock; a token's age plays no part here.
    const std::string_view signed_part(data->data(), data->size() - kMac);
    const auto mac = hmac_sha256(signing.s, signed_part);
    if (!mac)
        return failure("invalid token: signature could not be computed");
    // Compared in constant time, and before decryption, so altered ciphertext never reaches
    // aes_cbc().
    if (CRYPTO_memcmp(mac->data(), data->data() + signed_part.size(), kMac) != 0)
        return failure("invalid token: signature does not match (wrong key or altered file)");

    // The IV follows the version byte and the 8 timestamp bytes, hence offset 9.
    const std::string_view iv(data->data() + 9, 16);
    const std::string_view cipher(data->data() + kHeader, data->size() - kHeader - kMac);
    auto plain = aes_cbc(false, encryption.s, iv, cipher);
    if (!plain)
        return failure("invalid token: bad padding");
    return Result{std::move(plain), {}};
}

// Nothing random is added here, so the same key, text, timestamp and IV give the same token. Empty
// plain text gives 73 bytes, or 100 characters of base64.
Result encrypt_at(std::string_view key_text, std::string_view plain, std::uint64_t timestamp,
                  std::string_view iv)
{
    const auto keys = split_key(key_text);
    if (!keys)
        return failure("Fernet key must be 32 url-safe base64-encoded bytes");
    if (iv.size() != 16)
        return failure("Fernet IV must be 16 bytes");
    Wiped signing{keys->signing};
    Wiped encryption{keys->encryption};

    auto cipher = aes_cbc(true, encryption.s, iv, plain);
    if (!cipher)
        return failure("encryption failed");
    std::string body;
    body.reserve(kHeader + cipher->size() + kMac);
    body.push_back(static_cast<char>(kVersion));
    // The timestamp is written with its highest byte first: 258 becomes six zero bytes, then 1 and
    // 2.
    for (int shift = 56; shift >= 0; shift -= 8)
        body.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
    body.append(iv);
    body.append(*cipher);
    // Computed while body holds just the header and ciphertext; the signature is appended
    // afterwards and is not part of its own input.
    const auto mac = hmac_sha256(signing.s, body);
    if (!mac)
        return failure("encryption failed");
    body.append(reinterpret_cast<const char*>(mac->data()), mac->size());
    return Result{b64_encode(body), {}};
}

Result encrypt(std::string_view key_text, std::string_view plain)
{
    // A fresh IV for each token keeps equal texts from giving equal ciphertext. If no random bytes
    // can be had the call fails rather than going on with the zeroed array.
    std::array<unsigned char, 16> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
        return failure("no random bytes for the IV");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return encrypt_at(key_text, plain, static_cast<std::uint64_t>(now),
                      std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()));
}

struct TokenReader::State {
    Mode mode = Mode::Verify;
    std::string error;
    bool key_ok = false;
    Wiped signing;
    Wiped encryption;
    // Base64 as b64_decode reads it.
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t digits = 0;
    bool padding = false;
    bool bad_text = false;
    // The decoded bytes: the last kMac of them are held back (they may be
    // the signature); the ones before are signed, and past the header they
    // are the ciphertext.
    std::string held;
    std::size_t passed = 0;  // decoded bytes handed on so far
    std::string header;
    EVP_MAC* mac_algorithm = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;
    bool cipher_ready = false;
    bool failed = false;

    // The OpenSSL free functions accept null, so a state whose setup stopped halfway is released
    // correctly. The two keys wipe themselves through Wiped.
    ~State()
    {
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(mac_algorithm);
        EVP_CIPHER_CTX_free(cipher);
        OPENSSL_cleanse(header.data(), header.size());
    }

    // Keeps the first error only, and returns false so that callers can report and leave in one
    // statement.
    bool fail(std::string text)
    {
        if (!failed) {
            failed = true;
            error = std::move(text);
        }
        return false;
    }

    // Signed bytes in order: the header first, then the ciphertext.
    bool pass_on(const char* bytes, std::size_t n, std::string* plain)
    {
        if (n == 0)
            return true;
        // The signature is taken over the bytes as received, header included, before any
        // decryption.
        if (EVP_MAC_update(mac, reinterpret_cast<const unsigned char*>(bytes), n) != 1)
            return fail("invalid token: signature could not be computed");
        std::size_t i = 0;
        // The 25 header bytes may be spread over several calls, so they are gathered until
        // complete.
        while (passed < kHeader && i < n) {
            header.push_back(bytes[i++]);
            ++passed;
        }
        // A wrong version is told at the end, as decrypt() tells it; its
        // bytes are counted, not decrypted.
        if (mode == Mode::Decrypt && passed >= kHeader && i < n &&
            static_cast<unsigned char>(header[0]) == kVersion) {
            // The cipher can start only now, because its IV sits inside the header.
            if (!cipher_ready) {
                const auto* k = reinterpret_cast<const unsigned char*>(encryption.s.data());
                const auto* v = reinterpret_cast<const unsigned char*>(header.data() + 9);
                if (EVP_DecryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, k, v) != 1)
                    return fail("invalid token: bad padding");
                cipher_ready = true;
            }
            const std::size_t rest = n - i;
            const std::size_t at = plain->size();
            // An update may release a block kept back earlier, so it can write more than it is
            // given; the extra block makes room, and the resize below trims to what was written.
            plain->resize(at + rest + kBlock);
            int out = 0;
            if (EVP_DecryptUpdate(cipher, reinterpret_cast<unsigned char*>(plain->data()) + at, &out,
                                  reinterpret_cast<const unsigned char*>(bytes + i), static_cast<int>(rest))
                != 1) {
                plain->resize(at);
                return fail("invalid token: bad padding");
            }
            plain->resize(at + static_cast<std::size_t>(out));
        }
        // Ciphertext is counted in Verify mode as well, since finish() works out the token's
        // length from this number.
        passed += n - i;
        return true;
    }
};

// Does not throw on an unusable key: the failure is recorded, and feed() and finish() then return
// false with the reason in error().
TokenReader::TokenReader(std::string_view key_text, Mode mode) : s_(std::make_unique<State>())
{
    s_->mode = mode;
    auto keys = split_key(key_text);
    if (!keys) {
        s_->fail("Fernet key must be 32 url-safe base64-encoded bytes");
        return;
    }
    s_->signing.s = std::move(keys->signing);
    s_->encryption.s = std::move(keys->encryption);
    s_->mac_algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    s_->mac = s_->mac_algorithm ? EVP_MAC_CTX_new(s_->mac_algorithm) : nullptr;
    s_->cipher = EVP_CIPHER_CTX_new();
    // The parameter takes a pointer to non-const text and does not copy it, so the array must live
    // until EVP_MAC_init has run. A length of 0 lets OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (!s_->mac || !s_->cipher
        || EVP_MAC_init(s_->mac, reinterpret_cast<const unsigned char*>(s_->signing.s.data()), s_->signing.s.size(),
                        params)
               != 1) {
        s_->fail("invalid token: signature could not be computed");
        return;
    }
    s_->key_ok = true;
}

TokenReader::~TokenReader() = default;

const std::string& TokenReader::error() const
{
    return s_->error;
}

// The text may be cut anywhere, even inside a base64 group, because the pending bits and the digit
// count live in the state. In Verify mode `plain` is not touched and may be null.
bool TokenReader::feed(std::string_view text, std::string* plain)
{
    State& s = *s_;
    if (s.failed || s.bad_text)
        return false;
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3 + 3);
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        if (c == '=') {
            s.padding = true;
            continue;
        }
        const int v = b64_value(c);
        if (v < 0 || s.padding) {
            s.bad_text = true;
            OPENSSL_cleanse(decoded.data(), decoded.size());
            return s.fail("invalid token: not url-safe base64");
        }
        s.acc = (s.acc << 6) | static_cast<std::uint32_t>(v);
        s.bits += 6;
        ++s.digits;
        if (s.bits >= 8) {
            s.bits -= 8;
            decoded.push_back(static_cast<char>((s.acc >> s.bits) & 0xFF));
        }
    }
    s.held += decoded;
    OPENSSL_cleanse(decoded.data(), decoded.size());
    // The end of the token is unknown until finish(), so the newest 32 bytes always stay behind.
    // With 32 held and 40 new ones, 40 are passed on and 32 remain.
    if (s.held.size() > kMac) {
        const std::size_t n = s.held.size() - kMac;
        const bool ok = s.pass_on(s.held.data(), n, plain);
        s.held.erase(0, n);
        return ok;
    }
    return true;
}

// Makes the checks that need the whole token, in the order decrypt() uses. If it returns false,
// text that feed() has already appended to `plain` is still there and must be discarded by the
// caller.
bool TokenReader::finish(std::string* plain)
{
    State& s = *s_;
    if (s.failed)
        return false;
    if (s.digits % 4 == 1)
        return s.fail("invalid token: not url-safe base64");
    const std::size_t size = s.passed + s.held.size();
    // Passing this also guarantees a complete header and exactly 32 held bytes, on which the next
    // checks rely.
    if (size < kHeader + kMac || (size - kHeader - kMac) % kBlock != 0 || size == kHeader + kMac)
        return s.fail("invalid token: wrong length");
    if (static_cast<unsigned char>(s.header[0]) != kVersion)
        return s.fail("invalid token: unknown version");
    std::array<unsigned char, kMac> mac{};
    std::size_t length = 0;
    if (EVP_MAC_final(s.mac, mac.data(), &length, mac.size()) != 1 || length != kMac)
        return s.fail("invalid token: signature could not be computed");
    if (CRYPTO_memcmp(mac.data(), s.held.data(), kMac) != 0)
        return s.fail("invalid token: signature does not match (wrong key or altered file)");
    if (s.mode == Mode::Decrypt) {
        const std::size_t at = plain->size();
        // The cipher keeps its last block back until the padding can be checked; this is the room
        // for it, taken away again if the check fails.
        plain->resize(at + kBlock);
        int out = 0;
        if (!s.cipher_ready
            || EVP_DecryptFinal_ex(s.cipher, reinterpret_cast<unsigned char*>(plain->data()) + at, &out) != 1) {
            plain->resize(at);
            return s.fail("invalid token: bad padding");
        }
        plain->resize(at + static_cast<std::size_t>(out));
    }
    return true;
}

std::string decrypt_or_throw(std::string_view key_text, std::string_view token)
{
    auto r = decrypt(key_text, token);
    if (!r.ok())
        throw std::runtime_error("Fernet: " + r.error);
    // Moved out rather than copied, since the decrypted bytes can be a whole model.
    return std::move(*r.bytes);
}

}  // namespace oriventa::fernet
