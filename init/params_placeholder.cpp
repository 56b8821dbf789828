// PLACEHOLDER for the early pass over the command line, until the start-up sequence and the
// parameter parser land (that work deletes this file). It runs every early record of the
// boot-option table whose keyword matches a word ("console" also runs "earlycon"), once.
// The later pass, which runs the other records, comes with that work.
#include <ombri/init.h>
#include <ombri/cmdline.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

__BEGIN_DECLS
void parse_early_param(void);
void parse_early_options(char *cmdline);
__END_DECLS

namespace {

char tmp_cmdline[COMMAND_LINE_SIZE];
bool done;

#ifndef OMBRI_HOST
extern "C" const struct obs_kernel_param __setup_start[], __setup_end[];

bool parameq(const char *a, const char *b)
{
	for (;; a++, b++) {
		char x = *a == '-' ? '_' : *a, y = *b == '-' ? '_' : *b;
		if (x != y)
			return false;
		if (!x)
			return true;
	}
}


void run_early(const char *param, char *val)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (!p->early)
			continue;
		if (parameq(param, p->str) || (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				printk(KERN_WARNING "Malformed early option '%s'\n", param);
		}
	}
}
#else
// The host build has no boot-option table: its tests call the handlers themselves.
void run_early(const char *param, char *val) {}
#endif

} // namespace

void parse_early_options(char *cmdline)
{
	while (*cmdline == ' ')
		cmdline++;
	while (*cmdline) {
		char *param, *val;
		cmdline = next_arg(cmdline, &param, &val);
		// What follows "--" is for the first program.
		if (!val && strcmp(param, "--") == 0)
			break;
		run_early(param, val);
	}
}

void parse_early_param(void)
{
	if (done)
		return;
	size_t n = strnlen(boot_command_line, COMMAND_LINE_SIZE - 1);
	memcpy(tmp_cmdline, boot_command_line, n);
	tmp_cmdline[n] = 0;
	parse_early_options(tmp_cmdline);
	done = true;
}
