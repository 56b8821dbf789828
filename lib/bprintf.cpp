// The binary printf: vbin_printf records a format's arguments into 32-bit words now, and
// bstr_printf renders them later with the same format (tracing records this way). Pointer
// extensions that read memory are rendered at recording time, since the memory may be gone
// by the time the record is read.
#include <ombri/sprintf.h>
#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/kernel.h>
#include <ombri/string.h>
#include <asm/page.h>

#include "vsprintf_internal.h"

using namespace vsprintf_detail;

namespace {

// Slots: values of int size and below at their natural size and alignment, 64-bit values as
// two 32-bit halves, low first, aligned to 4.
struct bin_writer {
	char *str;
	char *end;

	void align(size_t a) { str = (char *)ALIGN((uintptr_t)str, a); }
	template <typename T> void put(T value)
	{
		if constexpr (sizeof(T) == 8) {
			align(sizeof(u32));
			if (str + 8 <= end) {
				u64 v = (u64)value;
				u32 lo = (u32)v, hi = (u32)(v >> 32);
				memcpy(str, &lo, 4);
				memcpy(str + 4, &hi, 4);
			}
		} else {
			align(sizeof(T));
			if (str + sizeof(T) <= end)
				memcpy(str, &value, sizeof(T));
		}
		str += sizeof(T);
	}
};

struct bin_reader {
	const char *args;

	void align(size_t a) { args = (const char *)ALIGN((uintptr_t)args, a); }
	template <typename T> T get()
	{
		if constexpr (sizeof(T) == 8) {
			u32 lo, hi;
			align(sizeof(u32));
			memcpy(&lo, args, 4);
			memcpy(&hi, args + 4, 4);
			args += 8;
			return (T)((u64)hi << 32 | lo);
		} else {
			T v;
			align(sizeof(T));
			memcpy(&v, args, sizeof(T));
			args += sizeof(T);
			return v;
		}
	}
};

bool bad_pointer_text(const char *s, const char **text)
{
	if (!s)
		*text = "(null)";
	else if ((unsigned long)s < PAGE_SIZE || IS_ERR_VALUE(s))
		*text = "(efault)";
	else
		return false;
	return true;
}

} // namespace

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	fmt_spec spec = {};
	u32 none;
	if (!bin_buf)
		bin_buf = &none, size = 0;
	bin_writer w{ (char *)bin_buf, (char *)(bin_buf + size) };

	while (*fmt) {
		int read = fmt_decode(fmt, &spec);
		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;
		case FORMAT_TYPE_INVALID:
			goto out;
		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			int value = va_arg(args, int);
			w.put<int>(value);
			// A pointer extension is rendered now and needs its width and precision now;
			// each goes where the decoder put it, as formatting would.
			if (spec.type == FORMAT_TYPE_WIDTH)
				set_field_width(&spec, value);
			else
				set_precision(&spec, value);
			break;
		}
		case FORMAT_TYPE_CHAR:
			w.put<char>((char)va_arg(args, int));
			break;
		case FORMAT_TYPE_STR: {
			const char *s = va_arg(args, char *);
			bad_pointer_text(s, &s);
			size_t len = strlen(s) + 1;
			if (w.str + len <= w.end)
				memcpy(w.str, s, len);
			w.str += len;
			break;
		}
		case FORMAT_TYPE_PTR:
			if (pointer_is_value(fmt)) {
				w.put<unsigned long>((unsigned long)va_arg(args, void *));
			} else {
				// Rendered into the record as a NUL-terminated text.
				w.str = fmt_pointer(fmt, w.str, w.end, va_arg(args, void *), spec);
				// The terminator is counted even when it does not fit, so that a
				// record sized by the returned count holds the whole text.
				if (w.str < w.end)
					*w.str = '\0';
				else if (w.end > (char *)bin_buf)
					w.end[-1] = '\0';
				w.str++;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG: w.put<long long>(va_arg(args, long long)); break;
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG: w.put<unsigned long>(va_arg(args, unsigned long)); break;
			case FORMAT_TYPE_SIZE_T: w.put<size_t>(va_arg(args, size_t)); break;
			case FORMAT_TYPE_PTRDIFF: w.put<ptrdiff_t>(va_arg(args, ptrdiff_t)); break;
			case FORMAT_TYPE_UBYTE:
			case FORMAT_TYPE_BYTE: w.put<char>((char)va_arg(args, int)); break;
			case FORMAT_TYPE_USHORT:
			case FORMAT_TYPE_SHORT: w.put<short>((short)va_arg(args, int)); break;
			default: w.put<int>(va_arg(args, int)); break;
			}
		}
	}

out:
	return (int)(((u32 *)ALIGN((uintptr_t)w.str, sizeof(u32))) - bin_buf);
}

namespace {

struct record_source {
	bin_reader r;

	int next_int() { return r.get<int>(); }
	char next_char() { return r.get<char>(); }
	char *emit_string(char *str, char *end, fmt_spec spec)
	{
		const char *s = r.args;
		r.args += strlen(s) + 1;
		return fmt_string(str, end, s, spec);
	}
	char *emit_pointer(const char *fmt, char *str, char *end, fmt_spec spec)
	{
		if (pointer_is_value(fmt))
			return fmt_pointer(fmt, str, end, (void *)r.get<unsigned long>(), spec);
		// Rendered at recording time: copy what fits.
		size_t len = strlen(r.args);
		if (str < end)
			memcpy(str, r.args, min_t(size_t, len, (size_t)(end - str)));
		r.args += len + 1;
		return str + len;
	}
	unsigned long long next_number(fmt_spec spec)
	{
		switch (spec.type) {
		case FORMAT_TYPE_LONG_LONG: return (unsigned long long)r.get<long long>();
		case FORMAT_TYPE_ULONG:
		case FORMAT_TYPE_LONG: return r.get<unsigned long>();
		case FORMAT_TYPE_SIZE_T: return r.get<size_t>();
		case FORMAT_TYPE_PTRDIFF: return (unsigned long long)r.get<ptrdiff_t>();
		case FORMAT_TYPE_UBYTE: return (unsigned char)r.get<char>();
		case FORMAT_TYPE_BYTE: return (unsigned long long)(signed char)r.get<char>();
		case FORMAT_TYPE_USHORT: return (unsigned short)r.get<short>();
		case FORMAT_TYPE_SHORT: return (unsigned long long)r.get<short>();
		case FORMAT_TYPE_UINT: return (unsigned int)r.get<int>();
		default: return (unsigned long long)r.get<int>();
		}
	}
};

} // namespace

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	record_source src{ { (const char *)bin_buf } };
	return format_with(buf, size, fmt, src);
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}
