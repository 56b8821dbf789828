// PLACEHOLDER for the overcommit policy, until the kernel-memory utilities land with it
// (that work deletes this file): the committed pages are counted and every charge is
// granted, as the "always" policy does.
#include <ombri/atomic.h>
#include <ombri/mman.h>

int sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;

namespace {
atomic_long_t committed;
}

int __vm_enough_memory(struct mm_struct *, long pages, int)
{
	atomic_long_add(pages, &committed);
	return 0;
}

void vm_unacct_memory(long pages)
{
	atomic_long_sub(pages, &committed);
}
