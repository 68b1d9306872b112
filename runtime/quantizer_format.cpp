// Quantizer formats: their names, defaults, checks, text form and the parser of that text form.
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/printable_text.hpp"
#include "runtime/quantizers.hpp"

namespace kov {

namespace {

// Turns quantizer formats into text and back, and refuses those that break the rules. The tables
// of accepted modes drive the checks, the parser and the lists in error messages, so these agree.
// parseQuantizerFormat splits the text at colons, starts from defaultQuantizerFormat, and
// overwrites lengths, rounding and overflow in that fixed order. Formats built field by field go
// through validateQuantizerFormat instead, which shares formatProblem with the parser. Errors end
// in raiseHostError, with the whole format text quoted whenever the mode is known.
constexpr int32_t maxWordLength = 65535;
constexpr int32_t minExponentLength = 2;
constexpr int32_t maxExponentLength = 32;

// A new mode must be added here as well as to modeName: a mode absent from this table is refused
// by isKnown and cannot be found by the parser. The order is the order shown in error messages.
constexpr std::array allModes = {QuantizerMode::fixed,  QuantizerMode::ufixed,
                                 QuantizerMode::floating, QuantizerMode::single,
                                 QuantizerMode::half,   QuantizerMode::doublePrecision,
                                 QuantizerMode::none};
constexpr std::array allRoundModes = {RoundMode::floor,    RoundMode::ceil,     RoundMode::fix,
                                      RoundMode::away,     RoundMode::round,    RoundMode::nearest,
                                      RoundMode::halfdown, RoundMode::halfzero, RoundMode::convergent,
                                      RoundMode::halfodd};
constexpr std::array fixedOverflowModes = {OverflowMode::saturate, OverflowMode::wrap,
                                           OverflowMode::symmetric, OverflowMode::zero,
                                           OverflowMode::error};
// Saturate and error are in both overflow tables; inf is only here, and wrap, symmetric and zero
// are only in the fixed-point one.
constexpr std::array floatingOverflowModes = {OverflowMode::inf, OverflowMode::saturate,
                                              OverflowMode::error};

bool isFixedPoint(QuantizerMode mode) {
    return mode == QuantizerMode::fixed || mode == QuantizerMode::ufixed;
}

bool takesNumbers(QuantizerMode mode) { return isFixedPoint(mode) || mode == QuantizerMode::floating; }

// An enum variable can hold an integer cast from outside its named values, so membership is tested
// against the table rather than assumed.
bool isKnown(QuantizerMode mode) {
    for (QuantizerMode m : allModes) {
        if (m == mode) return true;
    }
    return false;
}

bool isKnown(RoundMode mode) {
    for (RoundMode m : allRoundModes) {
        if (m == mode) return true;
    }
    return false;
}

// Modes that are not fixed point all fall to the floating table, none included, so callers deal
// with none before asking.
bool takesOverflow(QuantizerMode mode, OverflowMode overflow) {
    if (isFixedPoint(mode)) {
        for (OverflowMode m : fixedOverflowModes) {
            if (m == overflow) return true;
        }
        return false;
    }
    for (OverflowMode m : floatingOverflowModes) {
        if (m == overflow) return true;
    }
    return false;
}

// Joins names with commas for error messages. The element type of the array picks the signature of
// the name function, so one template serves modes, rounding modes and overflow modes.
template <class Names>
std::string nameList(const Names& names, std::string_view (*name)(typename Names::value_type)) {
    std::string list;
    for (auto value : names) {
        if (!list.empty()) list += ", ";
        list += name(value);
    }
    return list;
}

std::string modeList() { return nameList(allModes, modeName); }

std::string overflowList(QuantizerMode mode) {
    return isFixedPoint(mode) ? nameList(fixedOverflowModes, overflowModeName)
                              : nameList(floatingOverflowModes, overflowModeName);
}

// The fixed word and exponent lengths of single, half and double.
struct FixedFloatSize {
    int32_t wordLength;
    int32_t exponentLength;
};

// The word length counts the sign bit, so half with {16, 5} leaves 16 - 5 - 1 = 10 fraction bits.
// The other modes have no fixed size and get {0, 0}, which is not a usable format.
FixedFloatSize ieeeSize(QuantizerMode mode) {
    switch (mode) {
        case QuantizerMode::single: return {32, 8};
        case QuantizerMode::half: return {16, 5};
        case QuantizerMode::doublePrecision: return {64, 11};
        case QuantizerMode::fixed:
        case QuantizerMode::ufixed:
        case QuantizerMode::floating:
        case QuantizerMode::none: break;
    }
    return {0, 0};
}

std::string_view numbersPattern(QuantizerMode mode) {
    return mode == QuantizerMode::floating ? "W:E" : "W:F";
}

// These texts spell out the limits as literals, so they must change together with the constants at
// the top.
const std::string wordLengthRule = "word length must be 1 to 65535";
const std::string fractionLengthRule = "fraction length must be an integer from -2147483648 to 2147483647";
const std::string exponentLengthRule = "exponent length must be 2 to 32";

// What is wrong with a format built field by field, or an empty text when nothing is.
std::string formatProblem(const QuantizerFormat& format) {
    // The mode comes first because each later check depends on it.
    if (!isKnown(format.mode)) {
        return "unknown mode " + std::to_string(static_cast<int>(format.mode)) + "; modes are " +
               modeList();
    }
    // None carries a word length of 0 by default, which the next check would refuse, so it leaves
    // before any length, rounding or overflow is looked at.
    if (format.mode == QuantizerMode::none) return {};
    if (format.wordLength < 1 || format.wordLength > maxWordLength) return wordLengthRule;
    if (format.mode == QuantizerMode::floating) {
        if (format.exponentLength < minExponentLength || format.exponentLength > maxExponentLength) {
            return exponentLengthRule;
        }
        // One bit goes to the sign and at least one must remain for the fraction. Float 8:6 leaves
        // 8 - 6 - 1 = 1 and passes; 8:7 leaves 0 and is refused. Both lengths are already in range
        // here, so the subtraction cannot overflow.
        if (format.wordLength - format.exponentLength - 1 < 1) {
            return "word length must exceed exponent length by at least 2 (a sign bit and at least "
                   "one fraction bit)";
        }
    }
    if (format.mode == QuantizerMode::single || format.mode == QuantizerMode::half ||
        format.mode == QuantizerMode::doublePrecision) {
        // These modes keep their lengths in the same fields as float, so a caller can set them to
        // something else; only the exact pair is accepted. The fraction length is not compared.
        const FixedFloatSize size = ieeeSize(format.mode);
        if (format.wordLength != size.wordLength || format.exponentLength != size.exponentLength) {
            return std::string(modeName(format.mode)) + " has word length " +
                   std::to_string(size.wordLength) + " and exponent length " +
                   std::to_string(size.exponentLength);
        }
    }
    if (!isKnown(format.round)) {
        return "unknown rounding mode " + std::to_string(static_cast<int>(format.round)) +
               "; rounding modes are " + nameList(allRoundModes, roundModeName);
    }
    if (!takesOverflow(format.mode, format.overflow)) {
        // Tells a real overflow mode used with the wrong mode from a value that is no overflow
        // mode at all. Inf plus the fixed-point table cover every named value, so wrap with float
        // gets the "does not apply" message below, while a stray integer gets this one with its
        // number.
        if (format.overflow != OverflowMode::inf && !takesOverflow(QuantizerMode::fixed, format.overflow)) {
            return "unknown overflow mode " + std::to_string(static_cast<int>(format.overflow)) +
                   "; " + std::string(modeName(format.mode)) + " takes " + overflowList(format.mode);
        }
        return "overflow mode \"" + std::string(overflowModeName(format.overflow)) +
               "\" does not apply to " + std::string(modeName(format.mode)) + "; it takes " +
               overflowList(format.mode);
    }
    return {};
}

// Callers rely on this not returning: the parser carries on after a call as if the condition had
// been ruled out.
[[noreturn]] void refuse(std::string_view text, const std::string& problem) {
    std::string message = "Invalid quantizer \"";
    message += text;
    message += "\": ";
    message += problem;
    message += '.';
    // The message quotes the caller's text, so it passes through printableText as a whole.
    raiseHostError(printableText(message));
}

// The result has at least one part, even for empty text, so parts[0] exists. Empty parts are kept:
// "fixed::floor" gives "fixed", "" and "floor". The views point into the given text, which must
// outlive them.
std::vector<std::string_view> splitParts(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

// Looks only at the first character, to choose between reading a number and looking up a name.
// Something like "16x" therefore counts as numeric and gets a message about lengths instead of an
// unknown name.
bool looksNumeric(std::string_view part) {
    return !part.empty() && ((part[0] >= '0' && part[0] <= '9') || part[0] == '-' || part[0] == '+');
}

// A whole part read as a decimal integer within [low, high].
bool readInteger(std::string_view part, int64_t low, int64_t high, int32_t& value) {
    // Reading into 64 bits lets a value just past the 32-bit range, such as 2147483648, be parsed
    // and then refused by the limits instead of wrapping in the cast.
    int64_t read = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), read);
    // The end check refuses trailing characters, as in "16x". On failure value keeps what it had.
    if (error != std::errc() || end != part.data() + part.size() || read < low || read > high) {
        return false;
    }
    value = static_cast<int32_t>(read);
    return true;
}

// Leaves mode untouched when no name matches, which lets the parser pass the field holding the
// default.
bool findRoundMode(std::string_view name, RoundMode& mode) {
    for (RoundMode m : allRoundModes) {
        if (roundModeName(m) == name) {
            mode = m;
            return true;
        }
    }
    return false;
}

bool findOverflowMode(std::string_view name, OverflowMode& mode) {
    // Searches every overflow mode, not just those the quantizer mode takes, so that "fixed:inf"
    // can be reported as not applicable rather than as an unknown name.
    for (OverflowMode m : {OverflowMode::saturate, OverflowMode::wrap, OverflowMode::symmetric,
                           OverflowMode::zero, OverflowMode::error, OverflowMode::inf}) {
        if (overflowModeName(m) == name) {
            mode = m;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view modeName(QuantizerMode mode) {
    switch (mode) {
        case QuantizerMode::fixed: return "fixed";
        case QuantizerMode::ufixed: return "ufixed";
        case QuantizerMode::floating: return "float";
        case QuantizerMode::single: return "single";
        case QuantizerMode::half: return "half";
        case QuantizerMode::doublePrecision: return "double";
        case QuantizerMode::none: return "none";
    }
    // Reached only by a value outside the enum. The text form can then still be built for a format
    // that is being refused.
    return "unknown";
}

std::string_view roundModeName(RoundMode mode) {
    switch (mode) {
        case RoundMode::floor: return "floor";
        case RoundMode::ceil: return "ceil";
        case RoundMode::fix: return "fix";
        case RoundMode::away: return "away";
        case RoundMode::round: return "round";
        case RoundMode::nearest: return "nearest";
        case RoundMode::halfdown: return "halfdown";
        case RoundMode::halfzero: return "halfzero";
        case RoundMode::convergent: return "convergent";
        case RoundMode::halfodd: return "halfodd";
    }
    return "unknown";
}

std::string_view overflowModeName(OverflowMode mode) {
    switch (mode) {
        case OverflowMode::saturate: return "saturate";
        case OverflowMode::wrap: return "wrap";
        case OverflowMode::symmetric: return "symmetric";
        case OverflowMode::zero: return "zero";
        case OverflowMode::error: return "error";
        case OverflowMode::inf: return "inf";
    }
    return "unknown";
}

QuantizerFormat defaultQuantizerFormat(QuantizerMode mode) {
    QuantizerFormat format;
    format.mode = mode;
    switch (mode) {
        // Fixed keeps the initial field values of QuantizerFormat; the other modes change only
        // what differs.
        case QuantizerMode::fixed: break;
        case QuantizerMode::ufixed: format.fractionLength = 16; break;
        case QuantizerMode::floating:  // float has no default lengths in text; fields start as single
        case QuantizerMode::single:
        case QuantizerMode::half:
        case QuantizerMode::doublePrecision: {
            // Float borrows the lengths of single, 32 and 8. In text they are always replaced,
            // since the parser demands both numbers for float.
            const FixedFloatSize size =
                ieeeSize(mode == QuantizerMode::floating ? QuantizerMode::single : mode);
            format.wordLength = size.wordLength;
            format.fractionLength = 0;
            format.exponentLength = size.exponentLength;
            format.round = RoundMode::convergent;
            format.overflow = OverflowMode::inf;
            break;
        }
        case QuantizerMode::none:
            format.wordLength = 0;
            format.fractionLength = 0;
            break;
    }
    return format;
}

void validateQuantizerFormat(const QuantizerFormat& format) {
    const std::string problem = formatProblem(format);
    if (problem.empty()) return;
    // With an unknown mode the text form would begin with "unknown" and say nothing useful, so the
    // message stands without it; formatProblem already gives the number.
    if (!isKnown(format.mode)) raiseHostError("Invalid quantizer format: " + problem + ".");
    refuse(quantizerFormatText(format), problem);
}

// Writes only the lengths that the mode takes, but spells out rounding and overflow even when they
// are defaults. A default single gives "single:convergent:inf", and a valid format's text can be
// parsed again.
std::string quantizerFormatText(const QuantizerFormat& format) {
    std::string text(modeName(format.mode));
    if (format.mode == QuantizerMode::none) return text;
    if (isFixedPoint(format.mode)) {
        text += ':' + std::to_string(format.wordLength) + ':' + std::to_string(format.fractionLength);
    } else if (format.mode == QuantizerMode::floating) {
        text += ':' + std::to_string(format.wordLength) + ':' + std::to_string(format.exponentLength);
    }
    text += ':';
    text += roundModeName(format.round);
    text += ':';
    text += overflowModeName(format.overflow);
    return text;
}

QuantizerFormat parseQuantizerFormat(std::string_view text) {
    const std::vector<std::string_view> parts = splitParts(text);
    const std::string_view modePart = parts[0];
    if (modePart.empty()) refuse(text, "the mode is missing; modes are " + modeList());
    QuantizerFormat format;
    bool modeFound = false;
    for (QuantizerMode m : allModes) {
        if (modeName(m) == modePart) {
            // Defaults are loaded first, so parts left out of the text keep the values of the
            // chosen mode.
            format = defaultQuantizerFormat(m);
            modeFound = true;
        }
    }
    if (!modeFound) {
        refuse(text, "unknown mode \"" + std::string(modePart) + "\"; modes are " + modeList());
    }
    const QuantizerMode mode = format.mode;
    const std::string name(modeName(mode));
    if (mode == QuantizerMode::none) {
        if (parts.size() > 1) refuse(text, "none takes no numbers, rounding mode or overflow mode");
        return format;
    }

    size_t next = 1;
    const bool numbersGiven = next < parts.size() && looksNumeric(parts[next]);
    if (numbersGiven) {
        if (!takesNumbers(mode)) refuse(text, name + " takes no word or exponent length");
        // Catches both "fixed:16" and "fixed:16:floor": one length alone is never completed from
        // the defaults.
        if (next + 1 >= parts.size() || !looksNumeric(parts[next + 1])) {
            refuse(text, mode == QuantizerMode::floating
                             ? "word length and exponent length go together: float:W:E"
                             : "word length and fraction length go together: " + name + ":W:F");
        }
        if (!readInteger(parts[next], 1, maxWordLength, format.wordLength)) {
            refuse(text, wordLengthRule);
        }
        if (mode == QuantizerMode::floating) {
            if (!readInteger(parts[next + 1], minExponentLength, maxExponentLength,
                             format.exponentLength)) {
                refuse(text, exponentLengthRule);
            }
        } else if (!readInteger(parts[next + 1], INT32_MIN, INT32_MAX, format.fractionLength)) {
            refuse(text, fractionLengthRule);
        }
        next += 2;
        // Each number is already within its own range; this adds the rule that ties them together,
        // such as the refusal of float:8:7. Rounding and overflow still hold the mode's defaults
        // at this point.
        const std::string problem = formatProblem(format);
        if (!problem.empty()) refuse(text, problem);
    } else if (mode == QuantizerMode::floating) {
        refuse(text, "float needs a word length and an exponent length: float:W:E");
    }

    bool roundGiven = false;
    bool overflowGiven = false;
    // The part is consumed only if it is a rounding mode. In "fixed:16:8:wrap" it is left for the
    // overflow lookup, and the default rounding stays.
    if (next < parts.size() && findRoundMode(parts[next], format.round)) {
        roundGiven = true;
        ++next;
    }
    if (next < parts.size() && findOverflowMode(parts[next], format.overflow)) {
        overflowGiven = true;
        if (!takesOverflow(mode, format.overflow)) {
            refuse(text, "overflow mode \"" + std::string(parts[next]) + "\" does not apply to " +
                             name + "; it takes " + overflowList(mode));
        }
        ++next;
    }
    // A part still unread means the text is refused; the branches below only choose the most
    // helpful message.
    if (next < parts.size()) {
        const std::string_view part = parts[next];
        RoundMode round;
        OverflowMode overflow;
        if (part.empty()) {
            refuse(text, "empty part; the form is MODE[:W:F|E][:ROUND][:OVERFLOW]");
        } else if (looksNumeric(part)) {
            if (!takesNumbers(mode)) refuse(text, name + " takes no word or exponent length");
            // Position 3 directly follows the two lengths, as in "fixed:16:8:4". A number further
            // on, as in "fixed:16:8:floor:4", gets the message about placement instead.
            if (numbersGiven && next == 3) {
                refuse(text, "too many numbers; " + name + " takes " +
                                 std::string(numbersPattern(mode)));
            }
            refuse(text, "the numbers must come right after the mode: " + name + ":" +
                             std::string(numbersPattern(mode)) + "[:ROUND][:OVERFLOW]");
        } else if (findRoundMode(part, round)) {
            // Without an earlier rounding mode, a rounding name can only be left over because an
            // overflow mode was consumed before it, as in "fixed:wrap:floor".
            refuse(text, roundGiven ? "more than one rounding mode"
                                    : "the rounding mode must come before the overflow mode");
        } else if (findOverflowMode(part, overflow) && overflowGiven) {
            refuse(text, "more than one overflow mode");
        }
        refuse(text, "unknown name \"" + std::string(part) + "\"; rounding modes are " +
                         nameList(allRoundModes, roundModeName) + "; overflow modes for " + name +
                         " are " + overflowList(mode));
    }
    return format;
}

}  // namespace kov
