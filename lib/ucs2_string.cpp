// UCS-2 strings. Surrogate pairs are not combined: each code unit is encoded by itself,
// as the firmware's variable names never need more.
#include <ombri/ucs2_string.h>

unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
	unsigned long length = 0;
	while (length < maxlength && s[length] != 0)
		length++;
	return length;
}

unsigned long ucs2_strlen(const ucs2_char_t *s)
{
	return ucs2_strnlen(s, ~0UL);
}

unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength)
{
	return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}

int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
	for (;;) {
		if (len == 0)
			return 0;
		if (*a < *b)
			return -1;
		if (*a > *b)
			return 1;
		if (*a == 0) // implies *b == 0
			return 0;
		a++;
		b++;
		len--;
	}
}

namespace {

unsigned int utf8_len(ucs2_char_t c)
{
	return c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
}

} // namespace

unsigned long ucs2_utf8size(const ucs2_char_t *src)
{
	unsigned long j = 0;
	for (unsigned long i = 0; src[i]; i++)
		j += utf8_len(src[i]);
	return j;
}

unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength)
{
	unsigned long j = 0;
	unsigned long limit = ucs2_strnlen(src, maxlength);
	for (unsigned long i = 0; maxlength && i < limit; i++) {
		u16 c = src[i];
		unsigned int need = utf8_len(c);
		if (need > maxlength) {
			// No room for the next unit: end the string here.
			*dest = 0;
			return j;
		}
		maxlength -= need;
		j += need;
		if (c < 0x80) {
			*dest++ = (u8)c;
		} else if (c < 0x800) {
			*dest++ = (u8)(0xc0 | (c >> 6));
			*dest++ = (u8)(0x80 | (c & 0x3f));
		} else {
			*dest++ = (u8)(0xe0 | (c >> 12));
			*dest++ = (u8)(0x80 | ((c >> 6) & 0x3f));
			*dest++ = (u8)(0x80 | (c & 0x3f));
		}
	}
	if (maxlength)
		*dest = 0;
	return j;
}
