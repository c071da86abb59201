// TYPES: the integer types shared by every module of TAVRIN.
//
// BOOL is an 8-bit truth value (TRUE, FALSE); BYTE, WORD and DWORD are unsigned 8, 16 and 32 bits.
// The Int/Card/Byte/Word/DWord names are the same widths under the names the time and profile
// records use. Every multi-byte integer that TAVRIN stores or sends is little-endian.
#ifndef TYPES_H
#define TYPES_H

#include <cstdint>

typedef std::uint8_t BOOL;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;

typedef std::int8_t Int8;
typedef std::int16_t Int16;
typedef std::int32_t Int32;

typedef std::uint8_t Card8;
typedef std::uint16_t Card16;
typedef std::uint32_t Card32;

typedef std::uint8_t Byte;
typedef std::uint16_t Word;
typedef std::uint32_t DWord;

#endif
