// The profiler's state and files, for its tests.
#pragma once

#include <ombri/atomic.h>
#include <ombri/fs.h>
#include <ombri/profile.h>

struct seq_file;

struct profile_hit {
	u32 pc;
	u32 hits;
};

#define PROFILE_GRPSHIFT 3
#define PROFILE_GRPSZ (1 << PROFILE_GRPSHIFT)
#define NR_PROFILE_HIT (PAGE_SIZE / sizeof(struct profile_hit))
#define NR_PROFILE_GRP (NR_PROFILE_HIT / PROFILE_GRPSZ)

__BEGIN_DECLS
extern unsigned short prof_shift;
extern unsigned long prof_len;
extern atomic_t *prof_buffer;
extern struct cpumask prof_cpu_mask;
extern const struct file_operations proc_profile_operations;
extern const struct file_operations prof_cpu_mask_proc_fops;
int prof_cpu_mask_proc_show(struct seq_file *m, void *v);
/* The hotplug steps of one CPU: its two hit pages made, and freed when it is gone. */
int profile_prepare_cpu(unsigned int cpu);
int profile_dead_cpu(unsigned int cpu);
/* The CPU's hit page in use. */
struct profile_hit *profile_cpu_page(unsigned int cpu);
/* Frees the counters and turns profiling off, as before any option. */
void profile_reset_for_test(void);
__END_DECLS
