// The bytes of the accented letters in the program's and the engine's fixed
// texts, UTF-8 like all their text on every platform; the Windows program's
// console writer turns its lines into Windows-1252 bytes (é is 0xE9 there).
// Used through string-literal concatenation: "D" E_ACUTE "but".
#pragma once

#define A_GRAVE "\xC3\xA0"
#define E_ACUTE "\xC3\xA9"
#define E_GRAVE "\xC3\xA8"
#define E_ACUTE_CAPITAL "\xC3\x89"
#define E_CIRCUMFLEX "\xC3\xAA"
