// /proc/cpuinfo: the architecture writes the text; each open first lets it gather what the
// text needs.
#include "internal.h"

#include <ombri/cpuinfo.h>
#include <ombri/init.h>
#include <ombri/seq_file.h>

namespace {

int cpuinfo_open(struct inode *, struct file *file)
{
	arch_freq_prepare_all();
	return seq_open(file, &cpuinfo_seq_ops);
}

const struct file_operations proc_cpuinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cpuinfo_open,
	.release = seq_release,
};

} // namespace

int proc_cpuinfo_init(void)
{
	proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
	return 0;
}
fs_initcall(proc_cpuinfo_init);
