// Matching option words against pattern tables, and converting the matched arguments.
#include <ombri/parser.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Whether s matches the whole pattern p; fills args for its placeholders.
bool match_one(char *s, const char *p, substring_t args[])
{
	const char *meta;
	int argc = 0;

	// A null pattern matches any string; as a table's last entry it is what stops the loop in
	// match_token.
	if (!p)
		return true;

	for (;;) {
		int len = -1;
		meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;

		// A match here also proves that s is at least this long, so the advance below stays inside
		// the string.
		if (strncmp(p, s, (size_t)(meta - p)))
			return false;

		s += meta - p;
		p = meta + 1;

		// The digits cap the length of a %s argument only: "%3s" on "abcdef" takes "abc", and the
		// rest of the pattern must then match "def".
		if (isdigit(*p))
			len = (int)simple_strtoul(p, (char **)&p, 10);
		else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);
			if (str_len == 0)
				return false;
			if (len == -1 || (size_t)len > str_len)
				len = (int)str_len;
			args[argc].to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
		// An end equal to the start means no digits were read. The values are dropped, as only the
		// argument's extent matters here.
		num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

// An argument can end in the middle of the option string, so a terminated copy is converted.
// *result is written only on success.
int match_number(substring_t *s, int *result, int base)
{
	char *endp;
	char *buf;
	int ret;
	long val;

	buf = match_strdup(s);
	if (!buf)
		return -ENOMEM;

	ret = 0;
	val = simple_strtol(buf, &endp, (unsigned)base);
	if (endp == buf)
		ret = -EINVAL;
	else if (val < (long)INT_MIN || val > (long)INT_MAX)
		ret = -ERANGE;
	else
		*result = (int)val;
	kfree(buf);
	return ret;
}

} // namespace

// The first matching entry wins, so table order matters, and the table must end with a null
// pattern. Failed attempts may leave stale entries in args.
int match_token(char *s, const match_table_t table, substring_t args[])
{
	const struct match_token *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(substring_t *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring_t *s, int *result) { return match_number(s, result, 8); }
int match_hex(substring_t *s, int *result) { return match_number(s, result, 16); }

int match_u64(substring_t *s, u64 *result)
{
	char *buf = match_strdup(s);
	if (!buf)
		return -ENOMEM;
	int ret = kstrtoull(buf, 0, result);
	kfree(buf);
	return ret;
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				// Retry from the last star, letting it take one more character: for "a*bc" on
				// "abbc" the star first takes nothing, then "b", and the match succeeds.
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	if (*p == '*')
		++p;
	return !*p;
}

// Returns the full argument length, so a result of at least size means truncation: "abcdef" with
// size 4 stores "abc" and returns 6.
size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = (size_t)(src->to - src->from);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

// The caller owns the copy and must kfree it; the allocation may sleep.
char *match_strdup(const substring_t *s)
{
	return kmemdup_nul(s->from, (size_t)(s->to - s->from), GFP_KERNEL);
}
