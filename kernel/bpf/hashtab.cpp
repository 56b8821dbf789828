// Hash maps: plain, per-CPU, LRU, LRU per-CPU and the hash of maps. Buckets are lists whose
// end marker names the bucket, so that a lock-free reader that followed an element into
// another bucket (preallocated elements are reused at once) notices and starts again.
#include "bpf_lru_list.h"
#include "percpu_freelist.h"

#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/filter.h>
#include <ombri/jhash.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/percpu.h>
#include <ombri/random.h>
#include <ombri/rcupdate.h>
#include <ombri/seq_file.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/capability.h>

namespace {

// A bucket list link; the list ends in (bucket << 1) | 1 instead of a null pointer.
struct nulls_node {
	// The next link, or an odd marker at the end. Links are pointer-aligned, so bit 0 of a real
	// address is clear.
	struct nulls_node *next;
	// Address of the pointer that leads here, the bucket's first or the previous link's next, so
	// unlinking needs no walk.
	struct nulls_node **pprev;
};

bool is_a_nulls(const struct nulls_node *n) { return (uintptr_t)n & 1; }
// Bucket 5 ends in (5 << 1) | 1 = 11, and 11 >> 1 gives 5 back.
u32 nulls_value(const struct nulls_node *n) { return (u32)((uintptr_t)n >> 1); }

} // namespace

// Writers change the list under the lock; lock-free lookups start from first without it.
struct hash_map_bucket {
	struct nulls_node *first;
	raw_spinlock_t lock;
};

struct hash_map_table;

// One element is this 48-byte header, the key padded to 8 bytes, then the value or, in the per-CPU
// types, a pointer to it. The free-list link and the table pointer share space with pprev and not
// with next, so a reader still standing on a removed element can walk on. The link must stay
// first, because link pointers are cast straight to elements.
struct hash_map_elem {
	union {
		struct nulls_node hash_node;
		struct {
			void *padding;
			union {
				struct elem_free_node fnode;
				// Set just before the deferred free, whose callback is handed nothing but the rcu
				// head.
				struct hash_map_table *htab;
			};
		};
	};
	// The two never meet: rcu serves tables without preallocation, and LRU tables are refused
	// without it.
	union {
		struct rcu_head rcu;
		struct map_lru_node lru_node;
	};
	// Compared before the key, which saves most key comparisons in a shared bucket, and used by
	// eviction to find the bucket without hashing again.
	u32 hash;
	char key[0] __aligned(8);
};
// Generated lookups read these offsets.
static_assert(__builtin_offsetof(struct hash_map_elem, fnode) == 8, "hash_map_elem layout");
static_assert(__builtin_offsetof(struct hash_map_elem, lru_node) == 16, "hash_map_elem layout");
// The byte the generated LRU lookup tests and sets.
static_assert(__builtin_offsetof(struct hash_map_elem, lru_node.ref) == 35, "hash_map_elem layout");
static_assert(__builtin_offsetof(struct hash_map_elem, hash) == 40, "hash_map_elem layout");
static_assert(__builtin_offsetof(struct hash_map_elem, key) == 48, "hash_map_elem layout");
static_assert(sizeof(struct hash_map_elem) == 48, "hash_map_elem layout");

// The generic map is embedded, and to_htab gets from it back to the table. Map type and flags,
// fixed at creation, decide which members are in use: elem_area with freelist or lru when
// preallocated, spare_elems for types that swap elements, count when elements are allocated one by
// one.
struct hash_map_table {
	struct bpf_map map;
	struct hash_map_bucket *buckets;
	void *elem_area;
	// LRU types use lru, the other preallocated types freelist. Each access must test the type
	// first.
	union {
		struct elem_free_list freelist;
		struct map_lru lru;
	};
	// One unlinked element per CPU, so that replacing a key works even when the free list is
	// empty. Stays null in tables without spares.
	struct hash_map_elem *__percpu *spare_elems;
	// Kept only without preallocation; otherwise the size of the pool is the limit.
	atomic_t count;
	// A power of two, so that hash & (bucket_count - 1) is a valid bucket.
	u32 bucket_count;
	u32 elem_size;
	u32 hash_seed;
};

namespace {

constexpr u32 kElemHeader = sizeof(struct hash_map_elem);
// The largest allocation (4 MiB), less room for a key, less the element header.
constexpr u32 kValueSizeMax = 4194304 - MAX_BPF_STACK - kElemHeader;
// 4194304 - 512 - 48 = 4193744. A value one byte smaller pads back up to 4193744, and with the
// largest key and the header fills 4 MiB exactly.
static_assert(kValueSizeMax == 4193744, "largest hash value, exclusive");
constexpr u32 kCreateFlagMask = BPF_F_NO_PREALLOC | BPF_F_NO_COMMON_LRU | BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY |
				BPF_F_ZERO_SEED | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;
static_assert(kCreateFlagMask == 0x1df, "hash creation flags");

struct hash_map_table *to_htab(const struct bpf_map *map) { return container_of((struct bpf_map *)map, struct hash_map_table, map); }

bool is_lru_type(u32 type) { return type == BPF_MAP_TYPE_LRU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH; }
bool is_percpu_type(u32 type) { return type == BPF_MAP_TYPE_PERCPU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH; }
bool htab_is_lru(const struct hash_map_table *htab) { return is_lru_type(htab->map.map_type); }
bool htab_is_percpu(const struct hash_map_table *htab) { return is_percpu_type(htab->map.map_type); }
bool htab_is_prealloc(const struct hash_map_table *htab) { return !(htab->map.map_flags & BPF_F_NO_PREALLOC); }
// Plain hashes and hashes of maps swap a replaced element with a per-CPU spare.
bool htab_has_spares(const struct hash_map_table *htab)
{
	// LRU updates take their new element from the LRU itself, and per-CPU updates overwrite the
	// value in place, so neither needs a spare.
	return htab_is_prealloc(htab) && !htab_is_lru(htab) && !htab_is_percpu(htab);
}

void *elem_value(const struct hash_map_table *htab, struct hash_map_elem *l)
{
	// The value starts at the next multiple of 8 after the key: a 5-byte key puts it at 48 + 8 =
	// 56 from the start of the element.
	return l->key + round_up(htab->map.key_size, 8U);
}

// In the per-CPU types the value slot holds just this pointer; each CPU's copy lives in per-CPU
// memory.
void __percpu *elem_pptr(const struct hash_map_table *htab, struct hash_map_elem *l)
{
	return *(void __percpu **)elem_value(htab, l);
}

void elem_set_pptr(const struct hash_map_table *htab, struct hash_map_elem *l, void __percpu *pptr)
{
	*(void __percpu **)elem_value(htab, l) = pptr;
}

struct hash_map_elem *elem_at(const struct hash_map_table *htab, u32 i)
{
	// Widened before the multiplication, since the area may be larger than 4 GiB.
	return (struct hash_map_elem *)((char *)htab->elem_area + (u64)i * htab->elem_size);
}

u32 htab_hash(const void *key, u32 key_len, u32 seed) { return jhash(key, key_len, seed); }

struct hash_map_bucket *select_bucket(const struct hash_map_table *htab, u32 hash)
{
	// With 1024 buckets the low ten bits of the hash choose: hash 0x12345 lands in bucket 0x345.
	return &htab->buckets[hash & (htab->bucket_count - 1)];
}

void nulls_add_head_rcu(struct nulls_node *n, struct hash_map_bucket *b)
{
	struct nulls_node *first = b->first;
	n->next = first;
	n->pprev = &b->first;
	// Readers see the element complete, hash and key included, before they can reach it.
	smp_store_release(&b->first, n);
	// The end marker is no address, so there is no pprev to write behind it.
	if (!is_a_nulls(first))
		first->pprev = &n->next;
}

// The element leaves its bucket; its own next pointer stays, for readers standing on it.
void nulls_del_rcu(struct nulls_node *n)
{
	struct nulls_node *next = n->next;
	// One store takes the element out for new readers; those already on it still follow its own
	// next.
	WRITE_ONCE(*n->pprev, next);
	if (!is_a_nulls(next))
		next->pprev = n->pprev;
	n->pprev = nullptr;
}

// The acquire pairs with the release in nulls_add_head_rcu, so the element reached is seen filled
// in.
struct nulls_node *nulls_next(struct nulls_node *n) { return smp_load_acquire(&n->next); }

// Under the bucket lock: nothing moves, no restart needed.
struct hash_map_elem *lookup_locked(struct hash_map_bucket *b, u32 hash, const void *key, u32 key_size)
{
	for (struct nulls_node *n = b->first; !is_a_nulls(n); n = n->next) {
		auto *l = (struct hash_map_elem *)n;
		if (l->hash == hash && !memcmp(l->key, key, key_size))
			return l;
	}
	return nullptr;
}

// Without a lock: a walk that ends in another bucket's marker followed a reused element.
struct hash_map_elem *lookup_nulls(const struct hash_map_table *htab, u32 hash, const void *key, u32 key_size)
{
	struct hash_map_bucket *b = select_bucket(htab, hash);
	u32 want = hash & (htab->bucket_count - 1);
	struct nulls_node *n;
again:
	for (n = smp_load_acquire(&b->first); !is_a_nulls(n); n = nulls_next(n)) {
		auto *l = (struct hash_map_elem *)n;
		if (READ_ONCE(l->hash) == hash && !memcmp(l->key, key, key_size))
			return l;
	}
	// Example: a walk began in bucket 3, but its element was freed and reused in bucket 7. It ends
	// on marker 15, value 7, and starts over, since the rest of bucket 3 was not searched.
	if (nulls_value(n) != want)
		goto again;
	return nullptr;
}

} // namespace

// The raw element lookup generated code calls: the element, or null.
extern "C" void *__htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct hash_map_table *htab = to_htab(map);
	u32 key_size = map->key_size;
	// The seed must be the one used at insertion, or the search looks in the wrong bucket.
	return lookup_nulls(htab, htab_hash(key, key_size, htab->hash_seed), key, key_size);
}

namespace {

// Refuses bad attributes before anything is allocated. Privilege comes first with -EPERM, then
// flags and sizes; htab_map_alloc relies on the nonzero sizes and limits checked here.
int htab_map_alloc_check(union bpf_attr *attr)
{
	bool percpu = is_percpu_type(attr->map_type);
	bool lru = is_lru_type(attr->map_type);
	bool percpu_lru = attr->map_flags & BPF_F_NO_COMMON_LRU;
	bool prealloc = !(attr->map_flags & BPF_F_NO_PREALLOC);
	bool zero_seed = attr->map_flags & BPF_F_ZERO_SEED;
	int numa_node = bpf_map_attr_numa_node(attr);

	if (lru && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (zero_seed && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((attr->map_flags & ~kCreateFlagMask) || !bpf_map_flags_access_ok(attr->map_flags))
		return -EINVAL;
	if (!lru && percpu_lru)
		return -EINVAL;
	// Eviction recycles a fixed pool of elements, so an LRU table cannot do without preallocation.
	if (lru && !prealloc)
		return -ENOTSUPP;
	// Per-CPU memory and per-CPU LRU lists belong to many CPUs and cannot be tied to one node.
	if (numa_node != -1 && (percpu || percpu_lru))
		return -EINVAL;
	if (attr->max_entries == 0 || attr->key_size == 0 || attr->value_size == 0)
		return -EINVAL;
	if (attr->key_size > MAX_BPF_STACK)
		return -E2BIG;
	// The limit itself is refused: 4193743 passes and 4193744 does not.
	if (attr->value_size >= kValueSizeMax)
		return -E2BIG;
	return 0;
}

// Frees the per-CPU values of the first num elements. The count lets a half-finished prealloc_init
// undo just what it did.
void free_elems_percpu(struct hash_map_table *htab, u32 num)
{
	if (!htab_is_percpu(htab))
		return;
	for (u32 i = 0; i < num; i++) {
		free_percpu(elem_pptr(htab, elem_at(htab, i)));
		cond_resched();
	}
}

// Declared early because prealloc_init hands it to the LRU as the eviction callback.
bool htab_lru_map_delete_node(void *arg, struct map_lru_node *node);

// Every element of a preallocated table, handed to its free list or LRU.
int prealloc_init(struct hash_map_table *htab, u32 num)
{
	// The product is taken in 64 bits; in 32 it could wrap and yield an area too small for its
	// elements.
	htab->elem_area = bpf_map_area_alloc((u64)htab->elem_size * num, htab->map.numa_node);
	if (!htab->elem_area)
		return -ENOMEM;
	if (htab_is_percpu(htab)) {
		u32 size = round_up(htab->map.value_size, 8U);
		for (u32 i = 0; i < num; i++) {
			void __percpu *pptr = __alloc_percpu_gfp(size, 8, GFP_USER | __GFP_NOWARN);
			if (!pptr) {
				// Element i got no memory, so only elements 0 to i - 1 are freed.
				free_elems_percpu(htab, i);
				bpf_map_area_free(htab->elem_area);
				return -ENOMEM;
			}
			elem_set_pptr(htab, elem_at(htab, i), pptr);
			cond_resched();
		}
	}
	int err;
	// The LRU gets the distance from its node to the hash, 40 - 16 = 24, to reach the hash of an
	// element it knows by its node alone.
	if (htab_is_lru(htab))
		err = map_lru_init(&htab->lru, htab->map.map_flags & BPF_F_NO_COMMON_LRU,
				   __builtin_offsetof(struct hash_map_elem, hash) - __builtin_offsetof(struct hash_map_elem, lru_node),
				   htab_lru_map_delete_node, htab);
	else
		err = elem_free_list_init(&htab->freelist);
	if (err) {
		free_elems_percpu(htab, num);
		bpf_map_area_free(htab->elem_area);
		return err;
	}
	// The lists link members inside the elements, not their starts: lru_node at offset 16, fnode
	// at offset 8. The step is elem_size in both.
	if (htab_is_lru(htab))
		map_lru_populate(&htab->lru, htab->elem_area, __builtin_offsetof(struct hash_map_elem, lru_node),
				 htab->elem_size, num);
	else
		elem_free_list_populate(&htab->freelist, (char *)htab->elem_area + __builtin_offsetof(struct hash_map_elem, fnode),
					htab->elem_size, num);
	return 0;
}

// The per-CPU pointers are stored inside elem_area, so they are freed before it. The count must
// equal the one given to prealloc_init.
void prealloc_destroy(struct hash_map_table *htab, u32 num)
{
	free_elems_percpu(htab, num);
	bpf_map_area_free(htab->elem_area);
	if (htab_is_lru(htab))
		map_lru_destroy(&htab->lru);
	else
		elem_free_list_destroy(&htab->freelist);
}

// Spares come on top of max_entries: 1000 entries on 8 possible CPUs make 1008 elements, so the
// eight parked ones take nothing from the promised capacity.
u32 prealloc_count(const struct hash_map_table *htab)
{
	return htab->map.max_entries + (htab_has_spares(htab) ? num_possible_cpus() : 0);
}

// The null test is needed because fnode lies at offset 8, and container_of would turn null into a
// bad non-null pointer.
struct hash_map_elem *freelist_elem(struct elem_free_node *node)
{
	return node ? container_of(node, struct hash_map_elem, fnode) : nullptr;
}

// Runs on a full free list, before the map is visible to others. The pool holds one extra element
// per possible CPU, so each gets one. The sole failure is the pointer array itself, which leaves
// nothing to undo here.
int alloc_spares(struct hash_map_table *htab)
{
	htab->spare_elems = alloc_percpu(struct hash_map_elem *);
	if (!htab->spare_elems)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(htab->spare_elems, cpu) = freelist_elem(elem_free_list_pop_irqsave(&htab->freelist));
	return 0;
}

// Builds the table from attributes that passed the check: sizes, memory charge, buckets, then the
// element pool. A failure jumps to the label that undoes the steps taken so far, and the error
// comes back as an error pointer, not null.
struct bpf_map *htab_map_alloc(union bpf_attr *attr)
{
	bool percpu = is_percpu_type(attr->map_type);
	bool percpu_lru = attr->map_flags & BPF_F_NO_COMMON_LRU;
	u32 ncpus = num_possible_cpus();

	auto *htab = (struct hash_map_table *)kzalloc(sizeof(struct hash_map_table), GFP_USER);
	if (!htab)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&htab->map, attr);

	if (percpu_lru) {
		// Every CPU owns the same share of the elements.
		u32 up = (u32)round_up((u64)htab->map.max_entries, (u64)ncpus);
		htab->map.max_entries = (u64)round_up((u64)htab->map.max_entries, (u64)ncpus) > 0xffffffffULL ||
						up < attr->max_entries
					? round_down(attr->max_entries, ncpus)
					: up;
	}
	// Past 2^28 buckets their table would not fit 32-bit sizes.
	u64 buckets = htab->map.max_entries ? roundup_pow_of_two((u64)htab->map.max_entries) : 0;
	int err = -E2BIG;
	// Rounding was done in 64 bits, so huge counts do not wrap to zero. 1000 entries give 1024
	// buckets; the largest count accepted is 2^27, as 2^28 is already above 0x0fffffff.
	if (buckets == 0 || buckets > 0x0fffffffULL)
		goto free_htab;
	htab->bucket_count = (u32)buckets;
	htab->elem_size = kElemHeader + round_up(htab->map.key_size, 8U) +
			  (percpu ? (u32)sizeof(void *) : round_up(htab->map.value_size, 8U));
	{
		// Charged for a full table even if elements are allocated later. Per-CPU types pay for
		// each CPU's padded value, so a 4-byte value on 8 CPUs costs 64 bytes an entry; the others
		// pay for one more element per CPU.
		u64 cost = (u64)htab->bucket_count * sizeof(struct hash_map_bucket) +
			   (u64)htab->elem_size * htab->map.max_entries;
		if (percpu)
			cost += (u64)round_up(htab->map.value_size, 8U) * ncpus * htab->map.max_entries;
		else
			cost += (u64)htab->elem_size * ncpus;
		err = bpf_map_charge_init(&htab->map.memory, cost);
		if (err)
			goto free_htab;
	}
	err = -ENOMEM;
	htab->buckets = (struct hash_map_bucket *)bpf_map_area_alloc(
		(u64)htab->bucket_count * sizeof(struct hash_map_bucket), htab->map.numa_node);
	if (!htab->buckets)
		goto free_charge;
	// A random seed makes the spread of keys over buckets differ from table to table; with
	// BPF_F_ZERO_SEED it is repeatable.
	htab->hash_seed = (htab->map.map_flags & BPF_F_ZERO_SEED) ? 0 : get_random_u32();
	for (u32 i = 0; i < htab->bucket_count; i++) {
		// An empty bucket already holds its own marker, so walks need no test for null: bucket 0
		// starts as 1, bucket 1 as 3.
		htab->buckets[i].first = (struct nulls_node *)(((uintptr_t)i << 1) | 1);
		raw_spin_lock_init(&htab->buckets[i].lock);
	}
	if (htab_is_prealloc(htab)) {
		err = prealloc_init(htab, prealloc_count(htab));
		if (err)
			goto free_buckets;
		if (htab_has_spares(htab)) {
			err = alloc_spares(htab);
			if (err)
				goto free_prealloc;
		}
	}
	return &htab->map;

// The labels run in reverse order of the setup, each falling through to the next.
free_prealloc:
	prealloc_destroy(htab, prealloc_count(htab));
free_buckets:
	bpf_map_area_free(htab->buckets);
free_charge:
	bpf_map_charge_finish(&htab->map.memory);
free_htab:
	kfree(htab);
	return (struct bpf_map *)ERR_PTR(err);
}

// Frees the element memory of a table without preallocation.
void htab_elem_free(struct hash_map_table *htab, struct hash_map_elem *l)
{
	if (htab_is_percpu(htab))
		free_percpu(elem_pptr(htab, l));
	kfree(l);
}

// Runs after a grace period, when no reader can still hold the element. The table is taken from
// the element, so it must outlive the callback; htab_map_free waits for that.
void htab_elem_free_rcu(struct rcu_head *head)
{
	struct hash_map_elem *l = container_of(head, struct hash_map_elem, rcu);
	htab_elem_free(l->htab, l);
}

// Drops the reference a stored inner map holds. Does nothing for types without map_fd_put_ptr.
void htab_put_fd_value(struct hash_map_table *htab, struct hash_map_elem *l)
{
	struct bpf_map *map = &htab->map;
	if (map->ops->map_fd_put_ptr)
		map->ops->map_fd_put_ptr(READ_ONCE(*(void **)elem_value(htab, l)));
}

// The element must already be out of its bucket. A preallocated one is free for reuse at once,
// which is why lookups check the end marker; any other waits for readers through call_rcu.
void free_htab_elem(struct hash_map_table *htab, struct hash_map_elem *l)
{
	htab_put_fd_value(htab, l);
	if (htab_is_prealloc(htab)) {
		elem_free_list_push(&htab->freelist, &l->fnode);
		return;
	}
	// Lowered now and not in the callback, so a new element may take the place before the memory
	// is returned.
	atomic_dec(&htab->count);
	l->htab = htab;
	call_rcu(&l->rcu, htab_elem_free_rcu);
}

void pcpu_copy_value(struct hash_map_table *htab, void __percpu *pptr, void *value, bool onallcpus)
{
	// A program writes its own CPU's copy; user space hands in one value for each possible CPU.
	if (!onallcpus) {
		memcpy(this_cpu_ptr(pptr), value, htab->map.value_size);
		return;
	}
	// The caller's buffer holds the values one after another, each padded to 8 bytes: a 12-byte
	// value takes 16, and the third one starts at 32.
	u32 size = round_up(htab->map.value_size, 8U);
	u32 off = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		memcpy(per_cpu_ptr(pptr, cpu), (char *)value + off, size);
		off += size;
	}
}

// A reused preallocated element must not show its former key's values on other CPUs.
void pcpu_init_value(struct hash_map_table *htab, void __percpu *pptr, void *value, bool onallcpus)
{
	// Fresh per-CPU memory comes zeroed, and a write to all CPUs leaves nothing old, so clearing
	// is needed only for a reused element written on one CPU.
	if (!htab_is_prealloc(htab) || onallcpus) {
		pcpu_copy_value(htab, pptr, value, onallcpus);
		return;
	}
	u32 size = round_up(htab->map.value_size, 8U);
	int me = (int)raw_smp_processor_id();
	int cpu;
	for_each_possible_cpu(cpu) {
		memset(per_cpu_ptr(pptr, cpu), 0, size);
		if (cpu == me)
			memcpy(per_cpu_ptr(pptr, cpu), value, htab->map.value_size);
	}
}

bool fd_htab_map_needs_adjust(const struct hash_map_table *htab)
{
	return htab->map.map_type == BPF_MAP_TYPE_HASH_OF_MAPS;
}

// Makes an element ready to link: key, value and hash filled in, or an error pointer. Runs under
// the bucket lock with interrupts off, so it must not sleep and stays on one CPU. With old_elem
// the caller must go on to link the new element and unlink the old one, as the spare slot may
// already name the old one.
struct hash_map_elem *alloc_htab_elem(struct hash_map_table *htab, void *key, void *value, u32 key_size, u32 hash,
				      bool percpu, bool onallcpus, struct hash_map_elem *old_elem)
{
	struct bpf_map *map = &htab->map;
	bool prealloc = htab_is_prealloc(htab);
	struct hash_map_elem *l_new;

	if (prealloc) {
		if (old_elem) {
			// The replaced element becomes this CPU's spare once it is unlinked.
			struct hash_map_elem **pl_new = this_cpu_ptr(htab->spare_elems);
			l_new = *pl_new;
			// The inner map's reference is dropped here because a preallocated old element does
			// not pass through free_htab_elem.
			htab_put_fd_value(htab, old_elem);
			*pl_new = old_elem;
		} else {
			l_new = freelist_elem(elem_free_list_pop(&htab->freelist));
			if (!l_new)
				return (struct hash_map_elem *)ERR_PTR(-E2BIG);
		}
	} else {
		// Incremented first and then tested, so parallel inserts cannot both take the last place.
		// With max_entries 100 and 100 stored, an insert sees 101 and backs out, while a
		// replacement may stand at 101 until the old element is given up.
		if ((u32)atomic_inc_return(&htab->count) > map->max_entries && !old_elem) {
			atomic_dec(&htab->count);
			return (struct hash_map_elem *)ERR_PTR(-E2BIG);
		}
		l_new = (struct hash_map_elem *)kmalloc_node(htab->elem_size, GFP_ATOMIC | __GFP_NOWARN, map->numa_node);
		if (!l_new) {
			atomic_dec(&htab->count);
			return (struct hash_map_elem *)ERR_PTR(-ENOMEM);
		}
		// kmalloc memory is not cleared, so a spin lock inside the value must be set up before
		// anyone can take it.
		check_and_init_map_lock(map, elem_value(htab, l_new));
	}
	memcpy(l_new->key, key, key_size);
	if (percpu) {
		u32 size = round_up(map->value_size, 8U);
		void __percpu *pptr;
		if (prealloc) {
			// Preallocated elements keep their per-CPU memory for the life of the table; only the
			// contents are renewed.
			pptr = elem_pptr(htab, l_new);
		} else {
			pptr = __alloc_percpu_gfp(size, 8, GFP_ATOMIC | __GFP_NOWARN);
			if (!pptr) {
				kfree(l_new);
				atomic_dec(&htab->count);
				return (struct hash_map_elem *)ERR_PTR(-ENOMEM);
			}
		}
		pcpu_init_value(htab, pptr, value, onallcpus);
		if (!prealloc)
			elem_set_pptr(htab, l_new, pptr);
	} else if (fd_htab_map_needs_adjust(htab)) {
		// The declared value size is 4, that of a file descriptor, but what is stored is an 8-byte
		// pointer: round_up(4, 8) = 8 copies all of it.
		memcpy(elem_value(htab, l_new), value, round_up(map->value_size, 8U));
	} else {
		copy_map_value(map, elem_value(htab, l_new), value);
	}
	l_new->hash = hash;
	return l_new;
}

// BPF_NOEXIST demands that the key is absent and BPF_EXIST that it is present. BPF_F_LOCK is
// masked out because it only says how to copy.
int check_flags(struct hash_map_elem *l_old, u64 map_flags)
{
	if (l_old && (map_flags & ~BPF_F_LOCK) == BPF_NOEXIST)
		return -EEXIST;
	if (!l_old && (map_flags & ~BPF_F_LOCK) == BPF_EXIST)
		return -ENOENT;
	return 0;
}

// The bucket's lock, taken with interrupts off for the scope of a block.
struct bucket_guard {
	struct hash_map_bucket *b;
	unsigned long flags;
	// Interrupts stay off while the lock is held, so a program run from an interrupt on this CPU
	// cannot spin on a lock its own CPU holds.
	explicit bucket_guard(struct hash_map_bucket *bucket) : b(bucket) { raw_spin_lock_irqsave(&b->lock, flags); }
	~bucket_guard() { raw_spin_unlock_irqrestore(&b->lock, flags); }
	bucket_guard(const bucket_guard &) = delete;
	bucket_guard &operator=(const bucket_guard &) = delete;
};

// Replaces a whole element instead of writing over the value, so lock-free readers see the old
// value or the new one and no mixture. BPF_F_LOCK is the exception: the value is changed in place
// under the lock it contains.
int htab_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct hash_map_table *htab = to_htab(map);
	if (unlikely((map_flags & ~BPF_F_LOCK) > BPF_EXIST))
		return -EINVAL;
	u32 key_size = map->key_size;
	u32 hash = htab_hash(key, key_size, htab->hash_seed);
	struct hash_map_bucket *b = select_bucket(htab, hash);

	if (unlikely(map_flags & BPF_F_LOCK)) {
		if (unlikely(!map_value_has_spin_lock(map)))
			return -EINVAL;
		// An existing value changes under its own lock, without the bucket's.
		struct hash_map_elem *l_old = lookup_nulls(htab, hash, key, key_size);
		int ret = check_flags(l_old, map_flags);
		if (ret)
			return ret;
		if (l_old) {
			copy_map_value_locked(map, elem_value(htab, l_old), value, false);
			return 0;
		}
	}
	bucket_guard g(b);
	// Looked up again even after a miss above, since another CPU may have inserted the key before
	// the lock was taken.
	struct hash_map_elem *l_old = lookup_locked(b, hash, key, key_size);
	int ret = check_flags(l_old, map_flags);
	if (ret)
		return ret;
	// The key appeared between the two lookups. The value lock is now taken inside the bucket
	// lock.
	if (unlikely(l_old && (map_flags & BPF_F_LOCK))) {
		copy_map_value_locked(map, elem_value(htab, l_old), value, false);
		return 0;
	}
	struct hash_map_elem *l_new = alloc_htab_elem(htab, key, value, key_size, hash, false, false, l_old);
	if (IS_ERR(l_new))
		return (int)PTR_ERR(l_new);
	// The new element goes first, so that readers find it before the old one.
	nulls_add_head_rcu(&l_new->hash_node, b);
	if (l_old) {
		nulls_del_rcu(&l_old->hash_node);
		// A preallocated old element is already this CPU's spare; pushing it to the free list too
		// would give it two owners.
		if (!htab_is_prealloc(htab))
			free_htab_elem(htab, l_old);
	}
	return 0;
}

// Takes a free element from the LRU, which may evict another to get it. The key is filled in here
// and the value left to the caller; the hash goes to the LRU with the request. Must not be called
// with a bucket lock held.
struct hash_map_elem *prealloc_lru_pop(struct hash_map_table *htab, void *key, u32 hash)
{
	struct map_lru_node *node = map_lru_pop_free(&htab->lru, hash);
	if (!node)
		return nullptr;
	struct hash_map_elem *l = container_of(node, struct hash_map_elem, lru_node);
	memcpy(l->key, key, htab->map.key_size);
	return l;
}

int htab_lru_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct hash_map_table *htab = to_htab(map);
	// BPF_F_LOCK is 4 and BPF_EXIST 2, so this test refuses locked updates as well.
	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	u32 key_size = map->key_size;
	u32 hash = htab_hash(key, key_size, htab->hash_seed);
	struct hash_map_bucket *b = select_bucket(htab, hash);

	// Taken before the bucket lock: the LRU may evict, which takes bucket locks itself.
	struct hash_map_elem *l_new = prealloc_lru_pop(htab, key, hash);
	if (!l_new)
		return -ENOMEM;
	memcpy(elem_value(htab, l_new), value, map->value_size);

	struct hash_map_elem *l_old;
	int ret;
	{
		// The block ends the guard early, because the surplus element goes back to the LRU only
		// after the bucket lock is released.
		bucket_guard g(b);
		l_old = lookup_locked(b, hash, key, key_size);
		ret = check_flags(l_old, map_flags);
		if (!ret) {
			nulls_add_head_rcu(&l_new->hash_node, b);
			if (l_old) {
				// A replaced key counts as used, so its new element does not start out as a first
				// choice for eviction.
				map_lru_node_set_ref(&l_new->lru_node);
				nulls_del_rcu(&l_old->hash_node);
			}
		}
	}
	// At most one element is left over: the new one if the flags refused the update, the old one
	// if it was replaced.
	if (ret)
		map_lru_push_free(&htab->lru, &l_new->lru_node);
	else if (l_old)
		map_lru_push_free(&htab->lru, &l_old->lru_node);
	return ret;
}

// Writes an existing key's per-CPU memory in place and allocates only for a new key. The element
// stays linked, so readers may see the value change under them.
int htab_percpu_update(struct bpf_map *map, void *key, void *value, u64 map_flags, bool onallcpus)
{
	struct hash_map_table *htab = to_htab(map);
	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	u32 key_size = map->key_size;
	u32 hash = htab_hash(key, key_size, htab->hash_seed);
	struct hash_map_bucket *b = select_bucket(htab, hash);
	bucket_guard g(b);
	struct hash_map_elem *l_old = lookup_locked(b, hash, key, key_size);
	int ret = check_flags(l_old, map_flags);
	if (ret)
		return ret;
	if (l_old) {
		pcpu_copy_value(htab, elem_pptr(htab, l_old), value, onallcpus);
		return 0;
	}
	struct hash_map_elem *l_new = alloc_htab_elem(htab, key, value, key_size, hash, true, onallcpus, nullptr);
	if (IS_ERR(l_new))
		return (int)PTR_ERR(l_new);
	nulls_add_head_rcu(&l_new->hash_node, b);
	return 0;
}

int htab_lru_percpu_update(struct bpf_map *map, void *key, void *value, u64 map_flags, bool onallcpus)
{
	struct hash_map_table *htab = to_htab(map);
	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	u32 key_size = map->key_size;
	u32 hash = htab_hash(key, key_size, htab->hash_seed);
	struct hash_map_bucket *b = select_bucket(htab, hash);
	struct hash_map_elem *l_new = nullptr;
	// BPF_EXIST never inserts, so nothing is popped and no other key is evicted for it.
	if (map_flags != BPF_EXIST) {
		l_new = prealloc_lru_pop(htab, key, hash);
		if (!l_new)
			return -ENOMEM;
	}
	int ret;
	{
		bucket_guard g(b);
		struct hash_map_elem *l_old = lookup_locked(b, hash, key, key_size);
		ret = check_flags(l_old, map_flags);
		if (!ret) {
			if (l_old) {
				map_lru_node_set_ref(&l_old->lru_node);
				pcpu_copy_value(htab, elem_pptr(htab, l_old), value, onallcpus);
			} else {
				// The popped element cannot be null here: it is null only under BPF_EXIST, and
				// then check_flags has already returned -ENOENT for a missing key.
				pcpu_init_value(htab, elem_pptr(htab, l_new), value, onallcpus);
				nulls_add_head_rcu(&l_new->hash_node, b);
				// Now owned by the bucket; clearing the pointer keeps the code below from handing
				// it back to the LRU.
				l_new = nullptr;
			}
		}
	}
	// Reached with an element when the key existed already or the flags refused the update.
	if (l_new)
		map_lru_push_free(&htab->lru, &l_new->lru_node);
	return ret;
}

int htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	return htab_percpu_update(map, key, value, map_flags, false);
}

int htab_lru_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	return htab_lru_percpu_update(map, key, value, map_flags, false);
}

int htab_map_delete_elem(struct bpf_map *map, void *key)
{
	struct hash_map_table *htab = to_htab(map);
	u32 key_size = map->key_size;
	u32 hash = htab_hash(key, key_size, htab->hash_seed);
	struct hash_map_bucket *b = select_bucket(htab, hash);
	bucket_guard g(b);
	struct hash_map_elem *l = lookup_locked(b, hash, key, key_size);
	if (!l)
		return -ENOENT;
	nulls_del_rcu(&l->hash_node);
	// Still under the bucket lock, after the unlink: a preallocated element may be handed out
	// again as soon as it is on the free list.
	free_htab_elem(htab, l);
	return 0;
}

// Unlinks under the bucket lock but returns the element to the LRU after it, in the order the
// updates keep.
int htab_lru_map_delete_elem(struct bpf_map *map, void *key)
{
	struct hash_map_table *htab = to_htab(map);
	u32 key_size = map->key_size;
	u32 hash = htab_hash(key, key_size, htab->hash_seed);
	struct hash_map_bucket *b = select_bucket(htab, hash);
	struct hash_map_elem *l;
	{
		bucket_guard g(b);
		l = lookup_locked(b, hash, key, key_size);
		if (l)
			nulls_del_rcu(&l->hash_node);
	}
	if (!l)
		return -ENOENT;
	map_lru_push_free(&htab->lru, &l->lru_node);
	return 0;
}

// The LRU's eviction: the element leaves its bucket if it is still there.
bool htab_lru_map_delete_node(void *arg, struct map_lru_node *node)
{
	auto *htab = (struct hash_map_table *)arg;
	struct hash_map_elem *tgt = container_of(node, struct hash_map_elem, lru_node);
	// The hash stored in the element leads to its bucket, so eviction does not need to read the
	// key.
	struct hash_map_bucket *b = select_bucket(htab, tgt->hash);
	bucket_guard g(b);
	for (struct nulls_node *n = b->first; !is_a_nulls(n); n = n->next) {
		// Compared by address and not by key, because the same key may by now live in another
		// element of this bucket.
		if ((struct hash_map_elem *)n == tgt) {
			nulls_del_rcu(n);
			return true;
		}
	}
	// Already unlinked by a delete or a replacement, so there was nothing left to remove.
	return false;
}

void *htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	auto *l = (struct hash_map_elem *)__htab_map_lookup_elem(map, key);
	return l ? elem_value(to_htab(map), l) : nullptr;
}

void *htab_lru_map_lookup_elem(struct bpf_map *map, void *key)
{
	auto *l = (struct hash_map_elem *)__htab_map_lookup_elem(map, key);
	if (!l)
		return nullptr;
	// Marks the element as recently used, which the LRU weighs when it looks for something to
	// evict.
	map_lru_node_set_ref(&l->lru_node);
	return elem_value(to_htab(map), l);
}

// Lookup from the system call: leaves the reference mark alone, so dumping a map does not disturb
// the eviction order.
void *htab_lru_map_lookup_elem_sys(struct bpf_map *map, void *key) { return htab_map_lookup_elem(map, key); }

void *htab_percpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	auto *l = (struct hash_map_elem *)__htab_map_lookup_elem(map, key);
	// The pointer is to the running CPU's copy alone; bpf_percpu_hash_copy gathers all of them.
	return l ? this_cpu_ptr(elem_pptr(to_htab(map), l)) : nullptr;
}

void *htab_lru_percpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	auto *l = (struct hash_map_elem *)__htab_map_lookup_elem(map, key);
	if (!l)
		return nullptr;
	map_lru_node_set_ref(&l->lru_node);
	return this_cpu_ptr(elem_pptr(to_htab(map), l));
}

// The stored value is itself a pointer, so a program gets the inner map and not the address of the
// slot.
void *htab_of_map_lookup_elem(struct bpf_map *map, void *key)
{
	void **inner = (void **)htab_map_lookup_elem(map, key);
	return inner ? READ_ONCE(*inner) : nullptr;
}

// Returns the key after the given one in bucket order: the next in the same chain, else the first
// of a later bucket that is not empty. A null key, or one no longer present, starts again at
// bucket 0, so a walk that races with deletes may see keys twice. -ENOENT marks the end.
int htab_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct hash_map_table *htab = to_htab(map);
	u32 key_size = map->key_size;
	u32 i = 0;
	if (key) {
		u32 hash = htab_hash(key, key_size, htab->hash_seed);
		struct hash_map_elem *l = lookup_nulls(htab, hash, key, key_size);
		if (l) {
			struct nulls_node *n = nulls_next(&l->hash_node);
			if (!is_a_nulls(n)) {
				memcpy(next_key, ((struct hash_map_elem *)n)->key, key_size);
				return 0;
			}
			// The chain ended with this key, so the search goes on in the following bucket.
			i = (hash & (htab->bucket_count - 1)) + 1;
		}
	}
	for (; i < htab->bucket_count; i++) {
		struct nulls_node *n = smp_load_acquire(&htab->buckets[i].first);
		if (!is_a_nulls(n)) {
			memcpy(next_key, ((struct hash_map_elem *)n)->key, key_size);
			return 0;
		}
	}
	return -ENOENT;
}

// Writes a lookup as three instructions: call, null test, step to the value. The test jumps over
// the addition, so a miss stays null. For a 4-byte key the step is 48 + 8 = 56.
u32 htab_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_insn *insn = insn_buf;
	const int ret = BPF_REG_0;
	*insn++ = BPF_EMIT_CALL_IMM(BPF_CALL_IMM(__htab_map_lookup_elem));
	*insn++ = BPF_JMP_IMM(BPF_JEQ, ret, 0, 1);
	*insn++ = BPF_ALU64_IMM(BPF_ADD, ret, (s32)(kElemHeader + round_up(map->key_size, 8U)));
	return (u32)(insn - insn_buf);
}

// As the plain form, with the reference mark set in line. A miss skips four instructions, straight
// to the end; a mark already set skips only the store, which spares a write to a shared cache
// line. Register 1 is free to use because the call has already clobbered it.
u32 htab_lru_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_insn *insn = insn_buf;
	const int ret = BPF_REG_0;
	const int ref_reg = BPF_REG_1;
	const s16 ref_off = (s16)__builtin_offsetof(struct hash_map_elem, lru_node.ref);
	*insn++ = BPF_EMIT_CALL_IMM(BPF_CALL_IMM(__htab_map_lookup_elem));
	*insn++ = BPF_JMP_IMM(BPF_JEQ, ret, 0, 4);
	*insn++ = BPF_LDX_MEM(BPF_B, ref_reg, ret, ref_off);
	*insn++ = BPF_JMP_IMM(BPF_JNE, ref_reg, 0, 1);
	*insn++ = BPF_ST_MEM(BPF_B, ret, ref_off, 1);
	*insn++ = BPF_ALU64_IMM(BPF_ADD, ret, (s32)(kElemHeader + round_up(map->key_size, 8U)));
	return (u32)(insn - insn_buf);
}

// Has one load more than the plain form, to read the inner map pointer out of the value, so a miss
// skips two instructions.
u32 htab_of_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_insn *insn = insn_buf;
	const int ret = BPF_REG_0;
	*insn++ = BPF_EMIT_CALL_IMM(BPF_CALL_IMM(__htab_map_lookup_elem));
	*insn++ = BPF_JMP_IMM(BPF_JEQ, ret, 0, 2);
	*insn++ = BPF_ALU64_IMM(BPF_ADD, ret, (s32)(kElemHeader + round_up(map->key_size, 8U)));
	*insn++ = BPF_LDX_MEM(BPF_DW, ret, ret, 0);
	return (u32)(insn - insn_buf);
}

// Frees at once, without a grace period, so it may run only after htab_map_free has waited for the
// readers.
void delete_all_elements(struct hash_map_table *htab)
{
	for (u32 i = 0; i < htab->bucket_count; i++) {
		struct hash_map_bucket *b = &htab->buckets[i];
		struct nulls_node *n = b->first;
		while (!is_a_nulls(n)) {
			// Read before the free, since the link lies inside the memory about to go.
			struct nulls_node *next = n->next;
			nulls_del_rcu(n);
			htab_elem_free(htab, (struct hash_map_elem *)n);
			n = next;
		}
		cond_resched();
	}
}

void htab_map_free(struct bpf_map *map)
{
	struct hash_map_table *htab = to_htab(map);
	// Programs that started before the last reference went may still be reading, and
	// elements deleted before may still wait for their deferred free.
	synchronize_rcu();
	// synchronize_rcu waits for readers but not for queued callbacks. Those still use the table
	// through the element's htab, so it must not be freed before they have run.
	rcu_barrier();
	if (!htab_is_prealloc(htab))
		delete_all_elements(htab);
	else
		prealloc_destroy(htab, prealloc_count(htab));
	// Null in tables without spares, which free_percpu accepts. The spares themselves were part of
	// elem_area.
	free_percpu(htab->spare_elems);
	bpf_map_area_free(htab->buckets);
	kfree(htab);
}

// Every stored inner map loses its reference before the table goes.
void htab_free_inner_maps(struct hash_map_table *htab)
{
	// Only linked elements hold a reference: free ones and spares gave theirs up when they were
	// removed or replaced. No lock is taken, so no one else may be using the table.
	for (u32 i = 0; i < htab->bucket_count; i++) {
		for (struct nulls_node *n = htab->buckets[i].first; !is_a_nulls(n); n = n->next)
			htab_put_fd_value(htab, (struct hash_map_elem *)n);
		cond_resched();
	}
}

int htab_of_map_alloc_check(union bpf_attr *attr)
{
	// User space passes a 32-bit file descriptor as the value; the 8 bytes of padded value space
	// hold the pointer it becomes.
	if (attr->value_size != sizeof(u32))
		return -EINVAL;
	return htab_map_alloc_check(attr);
}

struct bpf_map *htab_of_map_alloc(union bpf_attr *attr)
{
	// Describes what inner maps must look like. Made first, so a bad descriptor fails before the
	// table is built; the map owns it from then on and htab_of_map_free releases it.
	struct bpf_map *inner_map_meta = inner_map_meta_alloc((int)attr->inner_map_fd);
	if (IS_ERR(inner_map_meta))
		return inner_map_meta;
	struct bpf_map *map = htab_map_alloc(attr);
	if (IS_ERR(map)) {
		inner_map_meta_free(inner_map_meta);
		return map;
	}
	map->inner_map_meta = inner_map_meta;
	return map;
}

void htab_of_map_free(struct bpf_map *map)
{
	// Programs may still be reading inner maps through the table, so their references are dropped
	// only after this wait.
	synchronize_rcu();
	htab_free_inner_maps(to_htab(map));
	inner_map_meta_free(map->inner_map_meta);
	htab_map_free(map);
}

} // namespace

// Copies the value of each possible CPU to the buffer, padded to 8 bytes: for a 4-byte value on 8
// CPUs the buffer must hold 64 bytes. Returns -ENOENT and leaves the buffer untouched if the key
// is missing.
int bpf_percpu_hash_copy(struct bpf_map *map, void *key, void *value)
{
	struct hash_map_table *htab = to_htab(map);
	u32 size = round_up(map->value_size, 8U);
	int ret = -ENOENT;
	rcu_read_lock();
	// Never through the program lookup: a copy for user space is no use of the element.
	auto *l = (struct hash_map_elem *)__htab_map_lookup_elem(map, key);
	if (l) {
		void __percpu *pptr = elem_pptr(htab, l);
		u32 off = 0;
		int cpu;
		for_each_possible_cpu(cpu) {
			memcpy((char *)value + off, per_cpu_ptr(pptr, cpu), size);
			off += size;
		}
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

// The counterpart of bpf_percpu_hash_copy: the buffer has the same layout, and onallcpus is true
// so that each CPU's copy is written.
int bpf_percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	rcu_read_lock();
	int ret = map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH ? htab_lru_percpu_update(map, key, value, map_flags, true)
								 : htab_percpu_update(map, key, value, map_flags, true);
	rcu_read_unlock();
	return ret;
}

// Turns the descriptor into a map pointer with its own reference and stores that pointer as the
// value. On success the table owns the reference and drops it on replacement, deletion or free.
int bpf_fd_htab_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value, u64 map_flags)
{
	u32 ufd = *(u32 *)value;
	void *ptr = map->ops->map_fd_get_ptr(map, map_file, (int)ufd);
	if (IS_ERR(ptr))
		return (int)PTR_ERR(ptr);
	int ret = htab_map_update_elem(map, key, &ptr, map_flags);
	// Nothing was stored, so the reference taken above is given back here.
	if (ret)
		map->ops->map_fd_put_ptr(ptr);
	return ret;
}

// Gives user space the number map_fd_sys_lookup_elem derives from the inner map, never the kernel
// pointer. The read lock covers both the element and the inner map while they are used.
int bpf_fd_htab_map_lookup_elem(struct bpf_map *map, void *key, u32 *value)
{
	if (!map->ops->map_fd_sys_lookup_elem)
		return -ENOTSUPP;
	rcu_read_lock();
	void **ptr = (void **)htab_map_lookup_elem(map, key);
	int ret = -ENOENT;
	if (ptr) {
		*value = map->ops->map_fd_sys_lookup_elem(READ_ONCE(*ptr));
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

namespace {

// The pretty dump of the bpf file system: key and value through the map's types.
void htab_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	// Held until the value is printed, as the element may otherwise be freed during the output.
	rcu_read_lock();
	auto *l = (struct hash_map_elem *)__htab_map_lookup_elem(map, key);
	if (l) {
		btf_type_seq_show(map->btf, map->btf_key_type_id, key, m);
		seq_puts(m, ": ");
		btf_type_seq_show(map->btf, map->btf_value_type_id, elem_value(to_htab(map), l), m);
		seq_puts(m, "\n");
	}
	rcu_read_unlock();
}

void htab_percpu_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	rcu_read_lock();
	auto *l = (struct hash_map_elem *)__htab_map_lookup_elem(map, key);
	if (l) {
		// The value slot holds a pointer, so the per-CPU printer gets that instead of the slot's
		// address.
		void __percpu *pptr = elem_pptr(to_htab(map), l);
		btf_type_seq_show(map->btf, map->btf_key_type_id, key, m);
		seq_puts(m, ": ");
		btf_type_seq_show_percpu(map->btf, map->btf_value_type_id, pptr, m);
	}
	rcu_read_unlock();
}

} // namespace

const struct bpf_map_ops htab_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_elem = htab_map_lookup_elem,
	.map_update_elem = htab_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_gen_lookup = htab_map_gen_lookup,
	.map_seq_show_elem = htab_map_seq_show_elem,
};

// Lookups from programs and from the system call are separate here, as only the former count as
// use.
const struct bpf_map_ops htab_lru_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_elem_sys_only = htab_lru_map_lookup_elem_sys,
	.map_lookup_elem = htab_lru_map_lookup_elem,
	.map_update_elem = htab_lru_map_update_elem,
	.map_delete_elem = htab_lru_map_delete_elem,
	.map_gen_lookup = htab_lru_map_gen_lookup,
	.map_seq_show_elem = htab_map_seq_show_elem,
};

// No generated lookup, so programs call the lookup function, which finds the copy of the CPU it
// runs on.
const struct bpf_map_ops htab_percpu_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_elem = htab_percpu_map_lookup_elem,
	.map_update_elem = htab_percpu_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_seq_show_elem = htab_percpu_map_seq_show_elem,
};

// Shares its delete with the LRU table and its dump with the per-CPU one; only lookup and update
// need both aspects at once.
const struct bpf_map_ops htab_lru_percpu_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_elem = htab_lru_percpu_map_lookup_elem,
	.map_update_elem = htab_lru_percpu_map_update_elem,
	.map_delete_elem = htab_lru_map_delete_elem,
	.map_seq_show_elem = htab_percpu_map_seq_show_elem,
};

// Has no map_update_elem: a value must first be turned from a descriptor into a referenced map,
// which bpf_fd_htab_map_update_elem does.
const struct bpf_map_ops htab_of_maps_map_ops = {
	.map_alloc_check = htab_of_map_alloc_check,
	.map_alloc = htab_of_map_alloc,
	.map_free = htab_of_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_elem = htab_of_map_lookup_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_fd_get_ptr = bpf_map_fd_get_ptr,
	.map_fd_put_ptr = bpf_map_fd_put_ptr,
	.map_gen_lookup = htab_of_map_gen_lookup,
	.map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
	.map_check_btf = map_check_no_btf,
};
