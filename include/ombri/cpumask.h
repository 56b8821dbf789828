/* CPU masks: bitmaps of NR_CPUS bits. */
#ifndef OMBRI_CPUMASK_H
#define OMBRI_CPUMASK_H

#include <ombri/bitmap.h>
#include <ombri/smp.h>

/* Sized at build time for NR_CPUS, however few CPUs the machine has, so a mask can live on the
   stack or inside another record without allocation. */
typedef struct cpumask {
	DECLARE_BITMAP(bits, NR_CPUS);
} cpumask_t;

/* Whole-mask operations cover this build-time width, while for_each_cpu stops at nr_cpu_ids. A
   stray bit between the two is counted by cpumask_weight yet not visited by the loop. */
#define nr_cpumask_bits ((unsigned int)NR_CPUS)
#define cpumask_bits(maskp) ((maskp)->bits)

__BEGIN_DECLS
/* One more than the highest possible CPU number, found at boot. */
extern unsigned int nr_cpu_ids;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_possible_mask;
/* CPUs that may take new tasks: online and not on their way down. */
extern struct cpumask __cpu_active_mask;
/* CPUs the machine has now (and that may be brought up). */
extern struct cpumask __cpu_present_mask;
/* CPUs kept out of general scheduling. */
extern struct cpumask __cpu_isolated_mask;
/* One bit per CPU, for masks of a single CPU. */
extern const unsigned long cpu_bit_bitmap[NR_CPUS][BITS_TO_LONGS(NR_CPUS)];

/* Mask updates from several CPUs at once: atomic bit operations, and the online count. */
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_active(unsigned int cpu, bool active);
void set_cpu_isolated(unsigned int cpu, bool isolated);
void init_cpu_present(const struct cpumask *src);
void init_cpu_possible(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);
void init_cpu_isolated(const struct cpumask *src);

/* The search starts after n, so -1 begins at CPU 0. A result of nr_cpu_ids or more means that no
   CPU is left. */
unsigned int cpumask_next(int n, const struct cpumask *srcp);
unsigned int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p);
unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu);
unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap);
unsigned int cpumask_local_spread(unsigned int i, int node);
__END_DECLS

#define cpu_online_mask ((const struct cpumask *)&__cpu_online_mask)
#define cpu_possible_mask ((const struct cpumask *)&__cpu_possible_mask)
#define cpu_active_mask ((const struct cpumask *)&__cpu_active_mask)
#define cpu_present_mask ((const struct cpumask *)&__cpu_present_mask)
#define cpu_isolated_mask ((const struct cpumask *)&__cpu_isolated_mask)
#define cpumask_of(cpu) ((const struct cpumask *)(const void *)cpu_bit_bitmap[(cpu)])

static inline unsigned int cpumask_first(const struct cpumask *srcp)
{
	/* An empty mask gives nr_cpumask_bits, which is no valid CPU number; test the result against
	   the limit before using it as an index. */
	return (unsigned int)find_first_bit(cpumask_bits(srcp), nr_cpumask_bits);
}
/* The double-underscore bit operations are not atomic: two CPUs changing the same word can lose an
   update, so the caller must own the mask or hold a lock. The set_cpu_ functions serve the shared
   masks. */
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp) { __set_bit(cpu, cpumask_bits(dstp)); }
static inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp) { __clear_bit(cpu, cpumask_bits(dstp)); }
/* The CPU number must be below NR_CPUS, since it selects the word to read. */
static inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *srcp)
{
	return test_bit(cpu, cpumask_bits(srcp));
}
static inline void cpumask_clear(struct cpumask *dstp) { bitmap_zero(cpumask_bits(dstp), nr_cpumask_bits); }
static inline unsigned int cpumask_weight(const struct cpumask *srcp)
{
	return bitmap_weight(cpumask_bits(srcp), nr_cpumask_bits);
}

/* The condition both advances and tests, leaving the increment clause empty. With CPUs 1 and 3 in
   the mask and nr_cpu_ids 4, cpu goes from -1 to 1, then 3, then a value of at least 4 that ends
   the loop. The variable must be a signed int, and the mask expression is evaluated again at each
   step. */
#define for_each_cpu(cpu, mask) \
	for ((cpu) = -1; (cpu) = (int)cpumask_next((cpu), (mask)), (unsigned int)(cpu) < nr_cpu_ids;)
/* Begins at start - 1 so that start itself is a candidate: mask 0, 2, 3 with start 2 visits 2, 3,
   0. The last argument is false for the first call and true afterwards, which lets the search
   recognise that it has come round to start. */
#define for_each_cpu_wrap(cpu, mask, start) \
	for ((cpu) = (int)cpumask_next_wrap((start) - 1, (mask), (start), false); \
	     (unsigned int)(cpu) < nr_cpumask_bits; \
	     (cpu) = (int)cpumask_next_wrap((cpu), (mask), (start), true))
/* The answer can be stale as soon as it returns unless the caller holds off CPU hotplug. */
static inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
/* Counts the mask's bits on each call, so keep the result in a local when a loop needs it
   repeatedly. */
static inline unsigned int num_online_cpus(void) { return cpumask_weight(cpu_online_mask); }
static inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
static inline unsigned int num_possible_cpus(void) { return cpumask_weight(cpu_possible_mask); }
static inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
static inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }
static inline bool cpu_isolated(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_isolated_mask); }
static inline bool cpu_is_offline(unsigned int cpu) { return !cpu_online(cpu); }
static inline unsigned int num_present_cpus(void) { return cpumask_weight(cpu_present_mask); }
static inline unsigned int num_active_cpus(void) { return cpumask_weight(cpu_active_mask); }
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)
/* The arguments of "%*pb" and "%*pbl" for a CPU mask. */
#define cpumask_pr_args(maskp) (int)nr_cpu_ids, cpumask_bits(maskp)

#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)

#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)

static inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpumask_bits);
}
static inline void cpumask_setall(struct cpumask *dstp) { bitmap_fill(cpumask_bits(dstp), nr_cpumask_bits); }
static inline bool cpumask_empty(const struct cpumask *srcp) { return bitmap_empty(cpumask_bits(srcp), nr_cpumask_bits); }
/* The result tells whether dstp has any bit left, which saves a separate cpumask_empty call. */
static inline bool cpumask_and(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_and(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_or(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
	bitmap_or(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
/* Keeps the CPUs of a that are not in b: 0, 1, 2 without 1 leaves 0, 2. */
static inline bool cpumask_andnot(struct cpumask *dstp, const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline bool cpumask_equal(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_equal(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
/* True when each CPU of a is also in b; an empty a is therefore a subset of any mask. */
static inline bool cpumask_subset(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_subset(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline bool cpumask_intersects(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_intersects(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}

/* A hexadecimal mask as "%*pb" prints it, up to the first newline: 0 or -EINVAL/-EOVERFLOW. */
static inline int cpumask_parse(const char *buf, struct cpumask *dstp)
{
	unsigned int len = 0;
	/* The text must hold a newline or a terminating NUL, as nothing else stops the scan. For "f"
	   and a newline, len is 1 and the mask becomes CPUs 0 to 3. */
	while (buf[len] && buf[len] != '\n')
		len++;
	return bitmap_parse(buf, len, cpumask_bits(dstp), (int)nr_cpumask_bits);
}

#endif
