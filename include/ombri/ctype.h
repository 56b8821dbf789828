/* PLACEHOLDER for the character-type table and its tests, until the string helpers land
 * (that work replaces this header with its own). Classes follow ASCII, and ISO 8859-1 for
 * bytes 128-255. */
#ifndef OMBRI_CTYPE_H
#define OMBRI_CTYPE_H

#include <ombri/types.h>

#define _U 0x01  /* upper */
#define _L 0x02  /* lower */
#define _D 0x04  /* digit */
#define _C 0x08  /* control */
#define _P 0x10  /* punctuation */
#define _S 0x20  /* white space */
#define _X 0x40  /* hex digit */
#define _SP 0x80 /* hard space */

static constexpr u8 __ctype_of(unsigned c)
{
	if (c < 32 || c == 127)
		return (c >= 9 && c <= 13) ? (_C | _S) : _C;
	if (c == 32)
		return _S | _SP;
	if (c >= '0' && c <= '9')
		return _D;
	if (c >= 'A' && c <= 'Z')
		return (c <= 'F') ? (_U | _X) : _U;
	if (c >= 'a' && c <= 'z')
		return (c <= 'f') ? (_L | _X) : _L;
	if (c < 127)
		return _P;
	if (c < 160)
		return _C;
	if (c == 160)
		return _S | _SP;
	if (c < 192 || c == 215 || c == 247)
		return _P;
	if (c < 223)
		return _U;
	return _L;
}

struct __ctype_table {
	u8 v[256];
	constexpr __ctype_table() : v()
	{
		for (unsigned c = 0; c < 256; c++)
			v[c] = __ctype_of(c);
	}
};
inline constexpr __ctype_table _ctype{};

#define __ismask(x) (_ctype.v[(u8)(x)])
#define isalnum(c) ((__ismask(c) & (_U | _L | _D)) != 0)
#define isalpha(c) ((__ismask(c) & (_U | _L)) != 0)
#define iscntrl(c) ((__ismask(c) & (_C)) != 0)
#define isdigit(c) ((__ismask(c) & (_D)) != 0)
#define isgraph(c) ((__ismask(c) & (_P | _U | _L | _D)) != 0)
#define islower(c) ((__ismask(c) & (_L)) != 0)
#define isprint(c) ((__ismask(c) & (_P | _U | _L | _D | _SP)) != 0)
#define ispunct(c) ((__ismask(c) & (_P)) != 0)
#define isspace(c) ((__ismask(c) & (_S)) != 0)
#define isupper(c) ((__ismask(c) & (_U)) != 0)
#define isxdigit(c) ((__ismask(c) & (_D | _X)) != 0)
#define isascii(c) (((unsigned char)(c)) <= 0x7f)

static inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c + 0x20 : c; }
static inline unsigned char __toupper(unsigned char c) { return islower(c) ? c - 0x20 : c; }
#define tolower(c) __tolower(c)
#define toupper(c) __toupper(c)

#endif
