// Shared between the formatter's files: the decoded conversion and the output primitives.
// Output primitives take the write position and the end; they advance the position past
// the end too (that is how the untruncated length is counted) but store only below it.
#ifndef LIB_VSPRINTF_INTERNAL_H
#define LIB_VSPRINTF_INTERNAL_H

#include <ombri/types.h>
#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/kernel.h>

struct device_node;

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
struct fmt_spec {
	unsigned int type : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
};
static_assert(sizeof(fmt_spec) == 8, "a conversion travels in one register");

constexpr fmt_spec make_spec(int base, int width, int precision, unsigned flags)
{
	fmt_spec s{};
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

int fmt_decode(const char *fmt, fmt_spec *spec);
char *format_end(char *buf, size_t size);
char *put_literal(char *str, char *end, const char *text, int n);
char *put_char_field(char *str, char *end, char c, fmt_spec spec);
// NUL-terminates at the write position, or in the last byte when the output was cut.
void terminate(char *str, char *end, size_t size);
void set_field_width(fmt_spec *spec, int width);
void set_precision(fmt_spec *spec, int prec);
char *fmt_number(char *buf, char *end, unsigned long long num, fmt_spec spec);
char *fmt_string(char *buf, char *end, const char *s, fmt_spec spec);
char *string_nocheck(char *buf, char *end, const char *s, fmt_spec spec);
char *error_string(char *buf, char *end, const char *s, fmt_spec spec);
char *device_node_string(char *buf, char *end, struct device_node *dn, fmt_spec spec, const char *fmt);
char *widen_string(char *buf, int n, char *end, fmt_spec spec);
// Null and small or error-code pointers print "(null)" or "(efault)"; true when it did.
bool check_pointer(char **buf, char *end, const void *ptr, fmt_spec spec);
char *fmt_pointer(const char *fmt, char *buf, char *end, void *ptr, fmt_spec spec);
// Reports whether a pointer extension is rendered from the pointer's value (at print time
// in the binary format) rather than from the memory it points to.
bool pointer_is_value(const char *fmt);

// The walk over a format shared by vsnprintf (arguments from a va_list) and bstr_printf
// (arguments from a binary record). Src supplies the arguments: next_int, next_char,
// next_number (by integer type), and emit_string and emit_pointer, which write the
// directive's output themselves.
template <typename Src> int format_with(char *buf, size_t size, const char *fmt, Src &src)
{
	char *str, *end;
	fmt_spec spec = {};

	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	// Measuring only (no buffer): count from a stand-in that is never written.
	char none;
	if (!buf)
		buf = &none, size = 0;
	str = buf;
	end = format_end(buf, size);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = fmt_decode(fmt, &spec);

		fmt += read;
		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			str = put_literal(str, end, old_fmt, read);
			break;
		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, src.next_int());
			break;
		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, src.next_int());
			break;
		case FORMAT_TYPE_CHAR:
			str = put_char_field(str, end, src.next_char(), spec);
			break;
		case FORMAT_TYPE_STR:
			str = src.emit_string(str, end, spec);
			break;
		case FORMAT_TYPE_PTR:
			str = src.emit_pointer(fmt, str, end, spec);
			// The extension letters, whatever their number.
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			put_char(str, end, '%');
			break;
		case FORMAT_TYPE_INVALID:
			// Stop here: the arguments of the rest no longer line up with the format.
			goto out;
		default:
			str = fmt_number(str, end, src.next_number(spec), spec);
			break;
		}
	}
out:
	terminate(str, end, size);
	return (int)(str - buf);
}

} // namespace vsprintf_detail

#endif
