/* An address space's dump mode: whether a core may be written and who may attach to it.
 * The low two bits of the memory descriptor's flags hold it. */
#ifndef OMBRI_SCHED_COREDUMP_H
#define OMBRI_SCHED_COREDUMP_H

#include <ombri/mm_struct.h>

#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2

#define MMF_DUMPABLE_MASK ((1UL << MMF_DUMPABLE_BITS) - 1)

__BEGIN_DECLS
/* The mode an address space falls back to when its owner's identity changes (fs.suid_dumpable). */
extern int suid_dumpable;
__END_DECLS

static inline void set_dumpable(struct mm_struct *mm, int value)
{
	if (value < SUID_DUMP_DISABLE || value > SUID_DUMP_ROOT)
		return;
	unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED), new_;
	do {
		new_ = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
	} while (!try_cmpxchg(&mm->flags, &old, new_));
}

static inline int get_dumpable(struct mm_struct *mm)
{
	return (int)(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMPABLE_MASK);
}

#endif
