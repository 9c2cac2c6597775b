#pragma once
// Fernet tokens (version 0x80, HMAC-SHA256 over the header and AES-128-CBC
// ciphertext) over OpenSSL's libcrypto. The protected model files are single
// tokens; they are decrypted in memory only, never written back in clear.
// Key texts are secrets: nothing here logs them or puts them in an error text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace oriventa::fernet {

// A result that carries either the bytes or the reason they could not be made.
struct Result {
    std::optional<std::string> bytes;
    std::string error;  // empty on success

    bool ok() const { return bytes.has_value(); }
};

// Decrypts one token (base64url text, padding and surrounding line breaks
// allowed) with a key text of 32 bytes in URL-safe base64. No age limit.
// Fails on a malformed key, a malformed token, a wrong version byte, a
// signature that does not verify (checked in constant time before anything is
// decrypted) or bad padding; the error text never contains key material.
Result decrypt(std::string_view key_text, std::string_view token);

// Makes a token of `plain` with the current time and a random IV (fixtures).
Result encrypt(std::string_view key_text, std::string_view plain);

// The same with a given time and IV (16 bytes), for reproducible tokens.
Result encrypt_at(std::string_view key_text, std::string_view plain, std::uint64_t timestamp,
                  std::string_view iv);

// One token read in pieces, for a file too large to hold in memory twice
// (a protected model of a gigabyte). A file is read twice: once by a reader
// that only verifies, so that nothing of it is used before its signature
// holds, then by one that decrypts (and verifies again, so that a file
// changed between the two reads is refused at the end). The decrypting
// reader hands out plain bytes before the end: they count only if finish()
// then succeeds. Errors are the texts decrypt() gives, in the same order.
class TokenReader {
public:
    enum class Mode { Verify, Decrypt };
    TokenReader(std::string_view key_text, Mode mode);
    ~TokenReader();
    TokenReader(const TokenReader&) = delete;
    TokenReader& operator=(const TokenReader&) = delete;

    // The next piece of the token's text; plain bytes it completes are
    // appended to `plain` (Decrypt only; may be null for Verify). False once
    // the token is known to be bad.
    bool feed(std::string_view text, std::string* plain);
    // After the last piece: checks length, version, signature (and, when
    // decrypting, the padding) and appends the last plain bytes.
    bool finish(std::string* plain);
    // Why it failed ("" while it has not).
    const std::string& error() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Error thrown by the throwing helpers below; its text starts with "Fernet: ".
std::string decrypt_or_throw(std::string_view key_text, std::string_view token);

}  // namespace oriventa::fernet
