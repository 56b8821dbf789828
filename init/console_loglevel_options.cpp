// The boot core's options for how much of the log reaches the console.
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>

__BEGIN_DECLS
int boot_option_debug(char *str);
int boot_option_quiet(char *str);
int boot_option_loglevel(char *str);
__END_DECLS

int boot_option_debug(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}
early_param("debug", boot_option_debug);

int boot_option_quiet(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_QUIET;
	return 0;
}
early_param("quiet", boot_option_quiet);

int boot_option_loglevel(char *str)
{
	int newlevel;
	// A value that is not a number leaves the level alone: the option is reported malformed.
	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", boot_option_loglevel);
