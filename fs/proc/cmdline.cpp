// /proc/cmdline: the command line the kernel was booted with.
#include "internal.h"

#include <ombri/init.h>
#include <ombri/seq_file.h>

namespace {

int cmdline_proc_show(struct seq_file *m, void *v)
{
	seq_puts(m, boot_command_line);
	seq_putc(m, '\n');
	return 0;
}

} // namespace

int proc_cmdline_init(void)
{
	proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
	return 0;
}
fs_initcall(proc_cmdline_init);
