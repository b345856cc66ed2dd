// shown_character.h - one character of UTF-8 text as a terminal shows it.
// Header-only, so that the command-line host on every system (Windows
// included, where the rest of the line decoder is not built) reads text the
// same way as the capture format does.
#ifndef DAZARAZ_LINETRACE_SHOWN_CHARACTER_H
#define DAZARAZ_LINETRACE_SHOWN_CHARACTER_H

#include <cstddef>
#include <string_view>

namespace dazaraz::linetrace {

// The length of the UTF-8 sequence that starts `text` and stands for a
// character a terminal shows (not C0, DEL or C1, not overlong, no
// surrogate); 0 when it is none. `text` is not empty. *codePoint, when
// given, gets the character.
inline std::size_t ShownCharacter(std::string_view text, char32_t *codePoint = nullptr) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned c = b(0);
    if (c >= 0x20 && c < 0x7F) {
        if (codePoint) *codePoint = c;
        return 1;
    }
    std::size_t length;
    unsigned code;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (b(i) & 0x3F);
    }
    // Overlong forms, surrogates, beyond U+10FFFF, and the C1 controls.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    if (code >= 0x80 && code <= 0x9F) return 0;
    if (codePoint) *codePoint = code;
    return length;
}

}  // namespace dazaraz::linetrace

#endif
