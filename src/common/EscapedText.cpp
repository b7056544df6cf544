/*
 * Copies the text byte by byte into a string reserved at the input's size, so it grows only where
 * a control byte becomes an escape.
 */
#include "common/EscapedText.h"

#include <cstdio>

std::string EscapeControlBytes(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char byte : text)
    {
        unsigned char code = static_cast<unsigned char>(byte);
        if (code >= 0x20 && code != 0x7f)
            escaped += byte;
        else if (byte == '\r')
            escaped += "\\r";
        else if (byte == '\n')
            escaped += "\\n";
        else if (byte == '\t')
            escaped += "\\t";
        else
        {
            // Four characters and the NUL: the backslash, x and two hex digits.
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", code);
            escaped += hex;
        }
    }
    return escaped;
}
