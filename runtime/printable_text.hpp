// Outside text quoted in a message, with the bytes that would end or garble the message escaped.
#pragma once

#include <string>
#include <string_view>

namespace kov {

// `text` with every control byte (0x00 to 0x1f and 0x7f) written as \xHH: a NUL would cut the
// message short wherever it is passed on as a C string, and the others would act on a terminal.
inline std::string printableText(std::string_view text) {
    constexpr char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            result += "\\x";
            result += digits[byte >> 4];
            result += digits[byte & 0xf];
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace kov
