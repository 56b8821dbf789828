// Small parsers for boot options and parameters. Numbers go through the simple_strto family,
// which accepts a "0x" or "0" prefix.
#include <ombri/cmdline.h>
#include <ombri/ctype.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/string.h>

char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	int in_quote = 0, quoted = 0;

	if (*args == '"') {
		args++;
		in_quote = 1;
		quoted = 1;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		// An '=' at the very start names no parameter: it is part of the word.
		if (equals == 0) {
			if (args[i] == '=')
				equals = i;
		}
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = NULL;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

int get_option(char **str, int *pint)
{
	char *cur = *str;
	int value;

	if (!cur || !(*cur))
		return 0;
	if (*cur == '-')
		value = -(int)simple_strtoull(++cur, str, 0);
	else
		value = (int)simple_strtoull(cur, str, 0);
	if (pint)
		*pint = value;
	if (cur == *str)
		return 0;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	bool validate = nints > 1;
	int res, i = 1;

	if (!validate) {
		if (nints > 0)
			ints[0] = 0;
		return (char *)str;
	}

	while (i < nints) {
		res = get_option((char **)&str, ints + i);
		if (res == 0)
			break;
		if (res == 3) {
			int n = nints - i;
			int a = ints[i];
			int b;
			char *p = (char *)str + 1;

			// Upper bound: read, but the string is not advanced (the next step reads it).
			get_option(&p, &b);
			long long k = (long long)b - a;
			for (long long v = a, room = n; v < b && room > 0; v++, room--)
				ints[i + (v - a)] = (int)v;
			str++;
			if (k < 0)
				break;
			// A range that fills the room ends the list: the count must never claim
			// more values than the array holds.
			if (k >= n) {
				i = nints;
				break;
			}
			i += (int)k - 1;
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = i - 1;
	return (char *)str;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

	switch (*endptr) {
	case 'E':
	case 'e':
		ret <<= 10;
		[[fallthrough]];
	case 'P':
	case 'p':
		ret <<= 10;
		[[fallthrough]];
	case 'T':
	case 't':
		ret <<= 10;
		[[fallthrough]];
	case 'G':
	case 'g':
		ret <<= 10;
		[[fallthrough]];
	case 'M':
	case 'm':
		ret <<= 10;
		[[fallthrough]];
	case 'K':
	case 'k':
		ret <<= 10;
		endptr++;
		[[fallthrough]];
	default:
		break;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

bool parse_option_str(const char *str, const char *option)
{
	while (*str) {
		size_t len = strlen(option);
		if (!strncmp(str, option, len)) {
			str += len;
			if (!*str || *str == ',')
				return true;
		}
		while (*str && *str != ',')
			str++;
		if (*str == ',')
			str++;
	}
	return false;
}
