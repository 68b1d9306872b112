// The scan of a run of doubles, a vector of them at a time.
//
// Each lane reads its double's bits as the scalar bitsOf does: the significand (with the hidden bit
// of a normal value) and the exponent field. A normal significand has 53 bits to its lowest set
// bit; the positions of that bit, and of a subnormal's highest, come from reading a power of two
// and the subnormal's fraction as doubles: both are at most 2^52, so adding them to the bits of
// 2^52 and subtracting 2^52 gives them exactly, with their position in the exponent field.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "runtime/double_scan.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <cstddef>

#include "runtime/double_scan.hpp"

HWY_BEFORE_NAMESPACE();
namespace kov::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The scan of the whole vectors among `count` values; `done` is how many values that was.
DoubleScan scanLanes(const double* values, std::size_t count, std::size_t& done) {
    const hn::ScalableTag<double> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::RebindToSigned<decltype(d)> di;
    const std::size_t step = hn::Lanes(d);
    const auto exponentMask = hn::Set(du, 0x7ff);
    const auto fractionMask = hn::Set(du, (uint64_t{1} << 52) - 1);
    const auto hiddenBit = hn::Set(du, uint64_t{1} << 52);
    const auto twoTo52Bits = hn::Set(du, uint64_t{0x4330000000000000});
    const auto twoTo52 = hn::Set(d, 0x1p52);
    const auto zero = hn::Zero(du);
    // The exponent field of u (at most 2^52) read as a double.
    const auto exponentOf = [&](auto u) {
        return hn::ShiftRight<52>(hn::BitCast(du, hn::Sub(hn::BitCast(d, hn::Add(u, twoTo52Bits)), twoTo52)));
    };
    auto lowest = hn::Set(di, std::numeric_limits<int64_t>::max());
    auto widest = hn::Zero(di);
    auto largest = hn::Zero(d);
    auto special = hn::Zero(du);
    std::size_t i = 0;
    for (; i + step <= count; i += step) {
        const auto value = hn::LoadU(d, values + i);
        const auto bits = hn::BitCast(du, value);
        const auto field = hn::And(hn::ShiftRight<52>(bits), exponentMask);
        const auto fraction = hn::And(bits, fractionMask);
        const auto isSpecial = hn::Eq(field, exponentMask);
        const auto isNormal = hn::AndNot(isSpecial, hn::Not(hn::Eq(field, zero)));
        const auto significand = hn::IfThenElse(isNormal, hn::Or(fraction, hiddenBit), fraction);
        const auto counted = hn::AndNot(isSpecial, hn::Not(hn::Eq(significand, zero)));
        // 2^trailing is the significand's lowest set bit; a subnormal's width is its fraction's.
        const auto lowestBit = hn::And(significand, hn::Sub(zero, significand));
        const auto trailing = hn::BitCast(di, hn::Sub(exponentOf(lowestBit), hn::Set(du, 1023)));
        const auto bitWidth = hn::IfThenElse(isNormal, hn::Set(du, 53), hn::Sub(exponentOf(fraction), hn::Set(du, 1022)));
        const auto scale = hn::BitCast(di, hn::IfThenElse(isNormal, field, hn::Set(du, 1)));
        const auto low = hn::Add(hn::Sub(scale, hn::Set(di, 1075)), trailing);
        const auto width = hn::Sub(hn::BitCast(di, bitWidth), trailing);
        const auto countedSigned = hn::RebindMask(di, counted);
        lowest = hn::IfThenElse(hn::And(countedSigned, hn::Lt(low, lowest)), low, lowest);
        widest = hn::IfThenElse(hn::And(countedSigned, hn::Gt(width, widest)), width, widest);
        largest = hn::IfThenElse(hn::RebindMask(d, counted), hn::Max(largest, hn::Abs(value)), largest);
        special = hn::Or(special, hn::VecFromMask(du, isSpecial));
    }
    done = i;
    DoubleScan scan;
    if (i == 0) return scan;
    HWY_ALIGN int64_t lows[HWY_MAX_BYTES / 8], widths[HWY_MAX_BYTES / 8];
    HWY_ALIGN double largests[HWY_MAX_BYTES / 8];
    HWY_ALIGN uint64_t specials[HWY_MAX_BYTES / 8];
    hn::Store(lowest, di, lows);
    hn::Store(widest, di, widths);
    hn::Store(largest, d, largests);
    hn::Store(special, du, specials);
    for (std::size_t lane = 0; lane < step; ++lane) {
        DoubleScan one;
        one.special = specials[lane] != 0;
        one.low = lows[lane];
        one.width = widths[lane];
        one.largest = largests[lane];
        scan.add(one);
    }
    return scan;
}

}  // namespace kov::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kov {

HWY_EXPORT(scanLanes);

DoubleScan scanDoubles(std::span<const double> values) {
    std::size_t done = 0;
    DoubleScan scan = HWY_DYNAMIC_DISPATCH(scanLanes)(values.data(), values.size(), done);
    for (std::size_t i = done; i < values.size(); ++i) scan.add(values[i]);
    return scan;
}

}  // namespace kov
#endif
