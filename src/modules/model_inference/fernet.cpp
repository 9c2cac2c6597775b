#include "modules/model_inference/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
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
            padding = true;
            continue;
        }
        const int v = b64_value(c);
        if (v < 0 || padding)
            return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        ++digits;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (digits % 4 == 1)
        return std::nullopt;
    return out;
}

std::string b64_encode(std::string_view bytes)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16)
                                | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8)
                                | std::uint32_t(std::uint8_t(bytes[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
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
    std::string out(input.size() + kBlock, '\0');
    int n1 = 0;
    int n2 = 0;
    // EVP_CipherUpdate takes an int length; feed large models in slices.
    std::size_t done = 0;
    std::size_t written = 0;
    while (done < input.size()) {
        const std::size_t chunk = std::min<std::size_t>(input.size() - done, std::size_t(1) << 30);
        if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &n1,
                             reinterpret_cast<const unsigned char*>(input.data()) + done,
                             static_cast<int>(chunk))
            != 1)
            return std::nullopt;
        done += chunk;
        written += static_cast<std::size_t>(n1);
    }
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &n2) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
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
    Wiped signing{keys->signing};
    Wiped encryption{keys->encryption};

    const auto data = b64_decode(token);
    if (!data)
        return failure("invalid token: not url-safe base64");
    if (data->size() < kHeader + kMac || (data->size() - kHeader - kMac) % kBlock != 0
        || data->size() == kHeader + kMac)
        return failure("invalid token: wrong length");
    if (static_cast<unsigned char>((*data)[0]) != kVersion)
        return failure("invalid token: unknown version");

    const std::string_view signed_part(data->data(), data->size() - kMac);
    const auto mac = hmac_sha256(signing.s, signed_part);
    if (!mac)
        return failure("invalid token: signature could not be computed");
    if (CRYPTO_memcmp(mac->data(), data->data() + signed_part.size(), kMac) != 0)
        return failure("invalid token: signature does not match (wrong key or altered file)");

    const std::string_view iv(data->data() + 9, 16);
    const std::string_view cipher(data->data() + kHeader, data->size() - kHeader - kMac);
    auto plain = aes_cbc(false, encryption.s, iv, cipher);
    if (!plain)
        return failure("invalid token: bad padding");
    return Result{std::move(plain), {}};
}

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
    for (int shift = 56; shift >= 0; shift -= 8)
        body.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
    body.append(iv);
    body.append(*cipher);
    const auto mac = hmac_sha256(signing.s, body);
    if (!mac)
        return failure("encryption failed");
    body.append(reinterpret_cast<const char*>(mac->data()), mac->size());
    return Result{b64_encode(body), {}};
}

Result encrypt(std::string_view key_text, std::string_view plain)
{
    std::array<unsigned char, 16> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
        return failure("no random bytes for the IV");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return encrypt_at(key_text, plain, static_cast<std::uint64_t>(now),
                      std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()));
}

std::string decrypt_or_throw(std::string_view key_text, std::string_view token)
{
    auto r = decrypt(key_text, token);
    if (!r.ok())
        throw std::runtime_error("Fernet: " + r.error);
    return std::move(*r.bytes);
}

}  // namespace oriventa::fernet
