#pragma once

#include <string>

// Text that came from the network, made safe for one log line or an environment entry: every
// control byte (below 0x20, and 0x7f) is written as an escape (\r, \n, \t, \x1b, ...), so a
// peer can neither start lines of its own nor send terminal sequences to whoever reads the log.
// Printable text, and bytes from 0x80 up (UTF-8), are unchanged.
std::string EscapeControlBytes(const std::string& text);
