// The bytes of the accented letters in the program's fixed console texts.
// Windows consoles get the single-byte Windows-1252 code page; elsewhere the
// texts are UTF-8. Used through string-literal concatenation: "D" E_ACUTE "but".
#pragma once

#ifdef _WIN32
#define A_GRAVE "\xE0"
#define E_ACUTE "\xE9"
#define E_GRAVE "\xE8"
#define E_ACUTE_CAPITAL "\xC9"
#define E_CIRCUMFLEX "\xEA"
#else
#define A_GRAVE "\xC3\xA0"
#define E_ACUTE "\xC3\xA9"
#define E_GRAVE "\xC3\xA8"
#define E_ACUTE_CAPITAL "\xC3\x89"
#define E_CIRCUMFLEX "\xC3\xAA"
#endif
