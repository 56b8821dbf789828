// Wildcard matching: '?', '*', '[...]' classes with '!' and ranges, '\' escapes. No recursion
// and no allocation: a single backtrack point suffices because '*' matches every byte.
#include <ombri/glob.h>

bool glob_match(const char *pat_, const char *str_)
{
	const u8 *pat = (const u8 *)pat_, *str = (const u8 *)str_;
	const u8 *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		u8 c = *str++;
		u8 d = *pat++;

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str; // '*' may match nothing
			break;
		case '[': {
			bool match = false, inverted = *pat == '!';
			const u8 *cls = pat + inverted;
			u8 a = *cls++;

			// The first byte may be ']' itself. An unclosed class, or a range
			// without its end, makes the '[' an ordinary byte.
			do {
				u8 b = a;
				if (a == '\0')
					goto literal;
				if (cls[0] == '-' && cls[1] != ']') {
					b = cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= (a <= c && c <= b);
			} while ((a = *cls++) != ']');

			if (match == inverted)
				goto backtrack;
			pat = cls;
			break;
		}
		case '\\':
			d = *pat++;
			[[fallthrough]];
		default:
		literal:
			if (c == d) {
				if (d == '\0')
					return true;
				break;
			}
		backtrack:
			if (c == '\0' || !back_pat)
				return false;
			// Let the last '*' take one more byte and try again.
			pat = back_pat;
			str = ++back_str;
			break;
		}
	}
}
