#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "models/record_rules.h"
#include "models/uuid.h"

namespace models {

std::string generateUUID(util::Env& env) {
    unsigned char bytes[16];
    if (auto filled = env.fillRandom(bytes, sizeof bytes); !filled) {
        std::fprintf(stderr, "getrandom: %s\n", std::strerror(filled.error()));
        std::abort();
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace models
