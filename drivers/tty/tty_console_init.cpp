// Early in start-up, before the initcall levels: the standard discipline, which every
// line gets when it is made, and the consoles that must work from then on.
#include <ombri/init.h>
#include <ombri/tty.h>

extern "C" void console_init(void)
{
	tty_register_ldisc(N_TTY, &n_tty_ops);
	for (initcall_t *fn = console_initcall_start; fn < console_initcall_end; fn++)
		do_one_initcall(*fn);
}
