// The command line: converted from the loaded image's UTF-16 load options to UTF-8, and
// the few words the stub itself obeys.
#include "stub_internal.h"

STUB_CODE_BEGIN

u8 stub_opt_nokaslr;
u8 stub_opt_quiet;
u8 stub_opt_novamap;

namespace {

// word counts when it starts the line or follows a blank, wherever it occurs.
bool has_word_start(const char *cmdline, const char *word)
{
	for (const char *s = stub_strstr(cmdline, word); s; s = stub_strstr(s + 1, word))
		if (s == cmdline || s[-1] == ' ')
			return true;
	return false;
}

bool is_high_surrogate(u32 c) { return c >= 0xd800 && c <= 0xdbff; }
bool is_low_surrogate(u32 c) { return c >= 0xdc00 && c <= 0xdfff; }

// The code point at s[*i] (advancing *i), with surrogate pairs joined and an unpaired
// surrogate replaced.
u32 next_code_point(const efi_char16_t *s, int n, int *i)
{
	u32 c = s[(*i)++];
	if (is_high_surrogate(c)) {
		if (*i < n && is_low_surrogate(s[*i]))
			return 0x10000 + ((c - 0xd800) << 10) + (s[(*i)++] - 0xdc00);
		return 0xfffd;
	}
	if (is_low_surrogate(c))
		return 0xfffd;
	return c;
}

int utf8_length(u32 c)
{
	return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

char *put_utf8(char *dst, u32 c)
{
	switch (utf8_length(c)) {
	case 1:
		*dst++ = (char)c;
		break;
	case 2:
		*dst++ = (char)(0xc0 | (c >> 6));
		*dst++ = (char)(0x80 | (c & 0x3f));
		break;
	case 3:
		*dst++ = (char)(0xe0 | (c >> 12));
		*dst++ = (char)(0x80 | ((c >> 6) & 0x3f));
		*dst++ = (char)(0x80 | (c & 0x3f));
		break;
	default:
		*dst++ = (char)(0xf0 | (c >> 18));
		*dst++ = (char)(0x80 | ((c >> 12) & 0x3f));
		*dst++ = (char)(0x80 | ((c >> 6) & 0x3f));
		*dst++ = (char)(0x80 | (c & 0x3f));
		break;
	}
	return dst;
}

} // namespace

void efi_parse_options(const char *cmdline)
{
	if (has_word_start(cmdline, "nokaslr"))
		stub_opt_nokaslr = 1;
	if (has_word_start(cmdline, "quiet"))
		stub_opt_quiet = 1;

	const char *str = stub_strstr(cmdline, "efi=");
	if (!str)
		return;
	for (str += 4; *str && *str != ' ';) {
		if (!strncmp(str, "nochunk", 7)) {
			// Files are always read in one piece: nothing to change.
			str += 7;
		} else if (!strncmp(str, "novamap", 7)) {
			stub_opt_novamap = 1;
			str += 7;
		}
		while (*str && *str != ' ' && *str != ',')
			str++;
		if (*str == ',')
			str++;
	}
}

char *efi_convert_cmdline(efi_system_table_t *sys_table, efi_loaded_image_t *image, int *cmd_line_len)
{
	const efi_char16_t *options = (const efi_char16_t *)image->load_options;
	// Never read past the options the firmware says it gave us.
	int limit = options ? (int)(image->load_options_size / sizeof(efi_char16_t)) : 0;
	int units = 0;
	while (units < limit && options[units] && options[units] != '\n')
		units++;

	int bytes = 0;
	for (int i = 0; i < units;)
		bytes += utf8_length(next_code_point(options, units, &i));

	unsigned long addr = 0;
	if (efi_high_alloc(sys_table, (unsigned long)bytes + 1, 0, &addr, ULONG_MAX) != EFI_SUCCESS)
		return nullptr;
	char *out = (char *)addr, *p = out;
	for (int i = 0; i < units;)
		p = put_utf8(p, next_code_point(options, units, &i));
	*p = 0;
	*cmd_line_len = bytes;
	return out;
}

STUB_CODE_END
