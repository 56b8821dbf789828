// The character-class table behind <ombri/ctype.h>.
#include <ombri/ctype.h>

namespace {
constexpr unsigned char class_of(unsigned c)
{
	if (c == ' ')
		return _S | _SP;
	if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
		return _C | _S;
	if (c < 0x20 || c == 0x7f)
		return _C;
	if (c >= '0' && c <= '9')
		return _D;
	if (c >= 'A' && c <= 'Z')
		return _U | (c <= 'F' ? _X : 0);
	if (c >= 'a' && c <= 'z')
		return _L | (c <= 'f' ? _X : 0);
	if (c < 0x7f)
		return _P;
	return 0;
}

struct ctype_table {
	unsigned char v[256];
	constexpr ctype_table() : v()
	{
		for (unsigned c = 0; c < 256; c++)
			v[c] = class_of(c);
	}
};
constexpr ctype_table table;
} // namespace

// A plain array so that C callers and the header's inline tests can index it directly.
#define T(i) table.v[i]
#define T8(i) T(i), T(i + 1), T(i + 2), T(i + 3), T(i + 4), T(i + 5), T(i + 6), T(i + 7)
#define T64(i) T8(i), T8(i + 8), T8(i + 16), T8(i + 24), T8(i + 32), T8(i + 40), T8(i + 48), T8(i + 56)
const unsigned char _ctype[256] = { T64(0), T64(64), T64(128), T64(192) };

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		++str;
	return const_cast<char *>(str);
}
