// /proc/version: the banner the boot prints, fixed when the kernel was built.
#include "internal.h"

#include <ombri/init.h>
#include <ombri/seq_file.h>
#include <ombri/version.h>

namespace {

// The same text as the boot banner; the two identifications come from the build.
constexpr char proc_banner[] = "Ombri version " OMBRI_RELEASE " (" OMBRI_BUILD_USER "@" OMBRI_BUILD_HOST ") ("
			       OMBRI_COMPILER ") #1 SMP PREEMPT " OMBRI_BUILD_DATE "\n";

int version_proc_show(struct seq_file *m, void *v)
{
	seq_puts(m, proc_banner);
	return 0;
}

} // namespace

int proc_version_init(void)
{
	proc_create_single("version", 0, nullptr, version_proc_show);
	return 0;
}
fs_initcall(proc_version_init);
