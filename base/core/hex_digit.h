/* The value of one hexadecimal digit, as HTTP chunk sizes and JSON \u
 * escapes write them. */
#ifndef KESTRUNE_CORE_HEX_DIGIT_H
#define KESTRUNE_CORE_HEX_DIGIT_H

namespace kestrune {

/* 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other byte. */
constexpr int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace kestrune

#endif
