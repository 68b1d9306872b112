// Front-to-back reading of a fuzz input: every field takes the next bytes, and a field past the end
// reads as zeros, so any byte string decodes to something and a seed can be written field by field.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace fuzzing {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint16_t u16() {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    uint32_t u32() {
        const uint32_t low = u16();
        return low | (static_cast<uint32_t>(u16()) << 16);
    }
    uint64_t u64() {
        const uint64_t low = u32();
        return low | (static_cast<uint64_t>(u32()) << 32);
    }
    double rawDouble() { return std::bit_cast<double>(u64()); }

    // The rest of the input, unread.
    std::string_view rest() const {
        const size_t from = position_ < size_ ? position_ : size_;
        return {reinterpret_cast<const char*>(data_) + from, size_ - from};
    }
    bool exhausted() const { return position_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Values where quantizers and arithmetic change behaviour: zeros of both signs, NaN, the infinities,
// the smallest subnormal and normal, the largest finite, halves (ties of every rounding mode) and
// values at word boundaries.
inline constexpr double specialValues[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, -2.5,
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
    0x1p-1022 * 0.75, 0x1p1023, -0x1p1023, 0x1p31, -0x1p31, 0x1p31 - 1, 0x1p63, -0x1p63,
    0x1p53 + 2, 0x1p-15, -0x1p-16, 0.999969482421875, -1.0000152587890625, 65504.0, 65520.0,
    3.4028235677973366e38};
inline constexpr size_t specialValueCount = sizeof(specialValues) / sizeof(specialValues[0]);

// One value: a selector byte chooses a special value (0x00-0x3f), a small multiple of 1/16
// (0x40-0x7f), a small integer times 2^e with e from the next byte b: b - 128 for an even b,
// 9 * (b - 128) for an odd one, to reach the subnormals and past the largest double (0x80-0xbf),
// or the next eight bytes as a raw double (0xc0-0xff).
inline double decodeValue(ByteReader& reader) {
    const uint8_t selector = reader.byte();
    const int low = selector & 0x3f;
    switch (selector >> 6) {
        case 0: return specialValues[static_cast<size_t>(low) % specialValueCount];
        case 1: return (low - 32) / 16.0;
        case 2: {
            const int b = reader.byte();
            return std::ldexp(low - 32, (b - 128) * ((b & 1) != 0 ? 9 : 1));
        }
        default: return reader.rawDouble();
    }
}

}  // namespace fuzzing
