/*
 * Makes identifiers of 32 lowercase hex digits, without hyphens, from 16 random bytes each; a
 * batch draws many at once and hands them out in slices.
 */
#include "models/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace models {

namespace {

// Ends the process when randomness fails, so no identifier is made from unfilled bytes.
void fillOrStop(util::Env& env, unsigned char* bytes, std::size_t n) {
    if (auto filled = env.fillRandom(bytes, n); !filled) {
        std::fprintf(stderr, "getrandom: %s\n", std::strerror(filled.error()));
        std::abort();
    }
}

// The identifier of 16 random bytes (which it changes).
std::string fromBytes(unsigned char* bytes) {
    // Sets the version 4 and variant bits: 0xab becomes 0x4b here, and 0xff becomes 0xbf in byte
    // 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string generateUUID(util::Env& env) {
    unsigned char bytes[16];
    fillOrStop(env, bytes, sizeof bytes);
    return fromBytes(bytes);
}

std::string UuidBatch::next() {
    // used_ grows by 16, so this equality needs kBytes to be a multiple of 16.
    if (used_ == kBytes) {
        fillOrStop(env_, bytes_, kBytes);
        used_ = 0;
    }
    unsigned char* bytes = bytes_ + used_;
    used_ += 16;
    return fromBytes(bytes);
}

}  // namespace models
