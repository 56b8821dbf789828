// Shared between the formatter's files: the decoded conversion and the output primitives.
// Output primitives take the write position and the end; they advance the position past
// the end too (that is how the untruncated length is counted) but store only below it.
#ifndef LIB_VSPRINTF_INTERNAL_H
#define LIB_VSPRINTF_INTERNAL_H

#include <ombri/types.h>

namespace vsprintf_detail {

enum format_type : u8 {
	FORMAT_TYPE_NONE, /* literal text */
	FORMAT_TYPE_WIDTH,
	FORMAT_TYPE_PRECISION,
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF,
};

enum : u8 {
	SIGN = 1, /* signed conversion */
	LEFT = 2, /* '-' */
	PLUS = 4, /* '+' */
	SPACE = 8, /* ' ' */
	ZEROPAD = 16, /* '0'; ' ' + ZEROPAD is the pad character */
	SMALL = 32, /* lower-case hex digits */
	SPECIAL = 64, /* '#' */
};

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

// One conversion, passed by value in one 64-bit register.
struct printf_spec {
	unsigned int type : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
};
static_assert(sizeof(printf_spec) == 8, "a conversion travels in one register");

constexpr printf_spec make_spec(int base, int width, int precision, unsigned flags)
{
	printf_spec s{};
	s.type = FORMAT_TYPE_NONE;
	s.base = (unsigned)base;
	s.field_width = width;
	s.precision = precision;
	s.flags = flags;
	return s;
}

extern const char hex_asc_upper_digits[16];

static inline void put_char(char *&buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	++buf;
}

int format_decode(const char *fmt, printf_spec *spec);
void set_field_width(printf_spec *spec, int width);
void set_precision(printf_spec *spec, int prec);
char *number(char *buf, char *end, unsigned long long num, printf_spec spec);
char *string(char *buf, char *end, const char *s, printf_spec spec);
char *string_nocheck(char *buf, char *end, const char *s, printf_spec spec);
char *error_string(char *buf, char *end, const char *s, printf_spec spec);
char *widen_string(char *buf, int n, char *end, printf_spec spec);
// Null and small or error-code pointers print "(null)" or "(efault)"; true when it did.
bool check_pointer(char **buf, char *end, const void *ptr, printf_spec spec);
char *pointer(const char *fmt, char *buf, char *end, void *ptr, printf_spec spec);
// Reports whether a pointer extension is rendered from the pointer's value (at print time
// in the binary format) rather than from the memory it points to.
bool pointer_is_value(const char *fmt);

} // namespace vsprintf_detail

#endif
