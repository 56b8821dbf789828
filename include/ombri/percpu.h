/* Per-CPU variables and the per-CPU allocator.
 *
 * A static per-CPU variable lives in the image's per-CPU section; every possible CPU has
 * its own copy of the whole section at that CPU's offset, so a per-CPU pointer plus
 * per_cpu_offset(cpu) is the copy of that CPU. Until the areas are set up every offset is
 * 0 and the boot CPU works on the section itself. Dynamic per-CPU objects come from the
 * same units and are reached the same way. */
#ifndef OMBRI_PERCPU_H
#define OMBRI_PERCPU_H

#include <ombri/smp.h>
#include <ombri/gfp.h>
#include <asm/percpu.h>

/* Marks a per-CPU pointer: it names the boot copy and is only used through the
 * accessors below. */
#define __percpu

#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name) PER_CPU_ATTRIBUTES __typeof__(type) name

__BEGIN_DECLS
/* Each CPU's offset from the per-CPU section to its own copy. */
extern unsigned long __per_cpu_offset[NR_CPUS];
extern char __per_cpu_start[], __per_cpu_end[];
__END_DECLS

#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])

#define SHIFT_PERCPU_PTR(ptr, off) ((__typeof__(ptr))((unsigned long)(ptr) + (unsigned long)(off)))
#define per_cpu_ptr(ptr, cpu) SHIFT_PERCPU_PTR((ptr), per_cpu_offset(cpu))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define raw_cpu_ptr(ptr) SHIFT_PERCPU_PTR((ptr), __my_cpu_offset())
/* This CPU's copy, for callers that cannot move (checked in the test image, see smp.h). */
#define this_cpu_ptr(ptr) ({ percpu_use_note(); raw_cpu_ptr(ptr); })
#define __this_cpu_read(var) (*this_cpu_ptr(&(var)))
#define __this_cpu_write(var, val) (*this_cpu_ptr(&(var)) = (val))
#define __this_cpu_inc(var) ((*this_cpu_ptr(&(var)))++)
#define __this_cpu_dec(var) ((*this_cpu_ptr(&(var)))--)
#define __this_cpu_add(var, val) (*this_cpu_ptr(&(var)) += (val))

/* Limits of one dynamic allocation. */
#define PCPU_MIN_ALLOC_SHIFT 2
#define PCPU_MIN_ALLOC_SIZE (1 << PCPU_MIN_ALLOC_SHIFT)
#define PCPU_MIN_UNIT_SIZE (32 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (12 << 10)
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_RESERVE (28 << 10)

/* The first chunk's layout as set-up plans it: units in groups, one group per block of
 * boot memory. An unused unit maps to NR_CPUS. */
struct pcpu_group_info {
	int nr_units;
	unsigned long base_offset;
	unsigned int *cpu_map;
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size;
	int nr_groups;
	struct pcpu_group_info groups[];
};
static_assert(sizeof(struct pcpu_group_info) == 24, "a group is 24 bytes");
static_assert(__builtin_offsetof(struct pcpu_alloc_info, nr_groups) == 56 &&
		      __builtin_offsetof(struct pcpu_alloc_info, groups) == 64,
	      "the groups follow the sizes and the count");

typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);
typedef void *(pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void(pcpu_fc_free_fn_t)(void *ptr, size_t size);

__BEGIN_DECLS
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;

void setup_per_cpu_areas(void);
struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
int __must_check pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
					pcpu_fc_cpu_distance_fn_t *cpu_distance_fn, pcpu_fc_alloc_fn_t *alloc_fn,
					pcpu_fc_free_fn_t *free_fn);

void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void __percpu *__alloc_percpu(size_t size, size_t align);
void __percpu *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void __percpu *ptr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
unsigned long pcpu_nr_pages(void);
/* Starts the balance work; until then allocations only populate what they need. */
int pcpu_enable_async_work(void);
/* Host port: lay the areas out once per process, on the host heap, for every CPU number;
 * and forget every allocation and chunk made since, with the RAM window they lived in. */
void pcpu_host_boot(void);
void pcpu_host_reset(void);
__END_DECLS

#define alloc_percpu_gfp(type, gfp) ((type __percpu *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), (gfp)))
#define alloc_percpu(type) ((type __percpu *)__alloc_percpu(sizeof(type), __alignof__(type)))

#endif
