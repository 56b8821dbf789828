// /proc/execdomains: the one execution domain this kernel runs programs in.
#include <ombri/init.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>

namespace {

int execdomains_proc_show(struct seq_file *m, void *v)
{
	seq_puts(m, "0-0\tOmbri           \t[kernel]\n");
	return 0;
}

} // namespace

extern "C" int proc_execdomains_init(void)
{
	proc_create_single("execdomains", 0, nullptr, execdomains_proc_show);
	return 0;
}
__initcall(proc_execdomains_init);
