// Console output through the firmware, and the stub's own small string helpers.
#include "stub_internal.h"

STUB_CODE_BEGIN

void efi_printk(efi_system_table_t *sys_table, const char *str)
{
	efi_simple_text_output_protocol_t *out = sys_table->con_out;
	for (const char *s = str; *s; s++) {
		// The console wants CR LF; our messages end in LF only.
		if (*s == '\n') {
			efi_char16_t cr[2] = {'\r', 0};
			efi_fw_call(out->output_string, out, cr);
		}
		efi_char16_t ch[2] = {(u8)*s, 0};
		efi_fw_call(out->output_string, out, ch);
	}
}

void stub_info(efi_system_table_t *sys, const char *msg)
{
	if (stub_opt_quiet)
		return;
	efi_printk(sys, "EFI stub: ");
	efi_printk(sys, msg);
}

void stub_err(efi_system_table_t *sys, const char *msg)
{
	efi_printk(sys, "EFI stub: ERROR: ");
	efi_printk(sys, msg);
}

const char *stub_strstr(const char *haystack, const char *needle)
{
	size_t n = strlen(needle);
	for (; *haystack; haystack++)
		if (!strncmp(haystack, needle, n))
			return haystack;
	return n ? nullptr : haystack;
}

void stub_free_pool(efi_system_table_t *sys, void *p)
{
	efi_bs_call(sys, free_pool, p);
}

STUB_CODE_END
