/* Character classes of the kernel: ASCII only, so that what counts as a blank, a digit or a
 * printable character does not depend on any locale. */
#ifndef OMBRI_CTYPE_H
#define OMBRI_CTYPE_H

#include <ombri/types.h>

#define _U 0x01 /* upper */
#define _L 0x02 /* lower */
#define _D 0x04 /* digit */
#define _C 0x08 /* control */
#define _P 0x10 /* punctuation */
#define _S 0x20 /* white space: blank, \t \n \v \f \r */
#define _X 0x40 /* hexadecimal digit */
#define _SP 0x80 /* the blank itself */

__BEGIN_DECLS
extern const unsigned char _ctype[256];
__END_DECLS

#define __ismask(x) (_ctype[(unsigned char)(x)])

static inline int isalnum(int c) { return (__ismask(c) & (_U | _L | _D)) != 0; }
static inline int isalpha(int c) { return (__ismask(c) & (_U | _L)) != 0; }
static inline int iscntrl(int c) { return (__ismask(c) & _C) != 0; }
static inline int isdigit(int c) { return c >= '0' && c <= '9'; }
static inline int isgraph(int c) { return (__ismask(c) & (_P | _U | _L | _D)) != 0; }
static inline int islower(int c) { return (__ismask(c) & _L) != 0; }
static inline int isprint(int c) { return (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0; }
static inline int ispunct(int c) { return (__ismask(c) & _P) != 0; }
static inline int isspace(int c) { return (__ismask(c) & _S) != 0; }
static inline int isupper(int c) { return (__ismask(c) & _U) != 0; }
static inline int isxdigit(int c) { return (__ismask(c) & (_D | _X)) != 0; }
static inline int isascii(int c) { return (unsigned)c <= 0x7f; }

static inline int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }
static inline int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }

/* Lower-casing that is only right for letters and digits: sets the ASCII case bit. */
static inline char ascii_lower(char c) { return (char)(c | 0x20); }

static inline int isodigit(const char c) { return c >= '0' && c <= '7'; }

__BEGIN_DECLS
char *skip_spaces(const char *str);
__END_DECLS

#endif
