/* NUL-terminated UCS-2 strings (16-bit code units, as firmware variable names use) and
 * their conversion to UTF-8. Lengths count code units; sizes count bytes. */
#ifndef OMBRI_UCS2_STRING_H
#define OMBRI_UCS2_STRING_H

#include <ombri/types.h>

typedef u16 ucs2_char_t;

__BEGIN_DECLS
unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
unsigned long ucs2_strlen(const ucs2_char_t *s);
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength);
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);
unsigned long ucs2_utf8size(const ucs2_char_t *src);
unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength);
__END_DECLS

#endif
