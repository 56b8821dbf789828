// The stack-trace map and the stack helpers. Stacks come from the perf call-chain service;
// a map keeps each distinct stack once under an id derived from its hash, and programs get
// the id. User frames may be given as (build id, file offset) pairs, read from the mapped
// file's first page in the page cache.
#include "percpu_freelist.h"

#include <ombri/bpf.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/jhash.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mm_types.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/percpu.h>
#include <ombri/perf_event.h>
#include <ombri/rcupdate.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/elf.h>
#include <uapi/ombri/elfcore.h>

// Stacks live in buckets preallocated with the map, which move between a per-CPU free list and a
// table of slots indexed by the stack id. bpf_get_stackid collects a call chain, hashes its
// addresses, and either finds the same stack in its slot or fills a free bucket and swaps it in.
// Slots change owner by atomic exchange, and whoever takes a bucket out must put it back in a slot
// or on the free list. bpf_get_stack uses the same chain and build-id code but writes straight to
// the program's buffer. Deferred unlocking serves callers that run with interrupts off.
struct stack_trace_bucket {
	struct elem_free_node fnode;
	u32 hash;
	// The number of frames in data, not of bytes; a frame takes record_size bytes.
	u32 nr;
	u64 data[0];
};
static_assert(sizeof(struct stack_trace_bucket) == 16, "the bucket header is 16 bytes");
static_assert(sizeof(struct bpf_stack_build_id) == 32, "bpf_stack_build_id layout");
static_assert(__builtin_offsetof(struct bpf_stack_build_id, offset) == 24, "bpf_stack_build_id layout");

struct stack_trace_map {
	struct bpf_map map;
	// One block holding max_entries buckets; the free list and the slots only point into it.
	void *elem_area;
	struct elem_free_list free_buckets;
	// A power of two, so that a mask turns a hash into a slot number.
	u32 bucket_count;
	struct stack_trace_bucket *buckets[0];
};

namespace {

constexpr u32 kCreateFlagMask = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_STACK_BUILD_ID;
constexpr u32 kBuildIdRecord = sizeof(struct bpf_stack_build_id);
// The GNU build-id note: its type, and "GNU\0" as its four-byte name.
constexpr u32 kNoteBuildId = 3;

struct stack_trace_map *to_smap(struct bpf_map *map) { return container_of(map, struct stack_trace_map, map); }

bool has_build_ids(const struct bpf_map *map) { return map->map_flags & BPF_F_STACK_BUILD_ID; }

// A 64-byte value holds 8 plain addresses, or 2 build-id records of 32 bytes.
u32 record_size(const struct bpf_map *map) { return has_build_ids(map) ? kBuildIdRecord : 8; }

// The memory-map lock taken with interrupts off cannot be dropped there: each CPU has one
// work item that drops it once interrupts are back.
struct stack_map_unlock_work {
	struct irq_work irq_work;
	// The lock to drop; it belongs to the queued work until do_up_read has run.
	struct rw_semaphore *sem;
};
DEFINE_PER_CPU(struct stack_map_unlock_work, stack_map_unlock_work);

void do_up_read(struct irq_work *entry)
{
	struct stack_map_unlock_work *work = container_of(entry, struct stack_map_unlock_work, irq_work);
	up_read(work->sem);
	work->sem = nullptr;
}

// Reads sizes and node from smap->map, so the map must be initialised from its attributes first.
// On failure it leaves nothing allocated behind.
int prealloc_buckets(struct stack_trace_map *smap)
{
	u32 elem_size = sizeof(struct stack_trace_bucket) + smap->map.value_size;
	smap->elem_area = bpf_map_area_alloc((u64)elem_size * smap->map.max_entries, smap->map.numa_node);
	if (!smap->elem_area)
		return -ENOMEM;
	int err = elem_free_list_init(&smap->free_buckets);
	if (err) {
		bpf_map_area_free(smap->elem_area);
		return err;
	}
	// The free-list node is the bucket's first member, so the start of each element serves as its
	// node.
	elem_free_list_populate(&smap->free_buckets, smap->elem_area, elem_size, smap->map.max_entries);
	return 0;
}

struct bpf_map *stack_map_alloc(union bpf_attr *attr)
{
	u32 value_size = attr->value_size;
	if (!capable(CAP_SYS_ADMIN))
		return (struct bpf_map *)ERR_PTR(-EPERM);
	if (attr->map_flags & ~kCreateFlagMask)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (attr->max_entries == 0 || attr->key_size != 4 || value_size < 8 || value_size % 8)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	u32 max_depth = (u32)READ_ONCE(sysctl_perf_event_max_stack);
	// The value size sets how many frames a stack can keep, and that may not exceed the current
	// maximum depth.
	if (attr->map_flags & BPF_F_STACK_BUILD_ID) {
		if (value_size % kBuildIdRecord || value_size / kBuildIdRecord > max_depth)
			return (struct bpf_map *)ERR_PTR(-EINVAL);
	} else if (value_size / 8 > max_depth) {
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	}
	// Past 2^31 entries the id table's size would not fit.
	if (attr->max_entries > 0x80000000U)
		return (struct bpf_map *)ERR_PTR(-E2BIG);
	// 1000 entries give 1024 slots but still 1000 buckets, so the buckets can run out before the
	// slots do.
	u32 bucket_count = (u32)roundup_pow_of_two(attr->max_entries);
	u64 size = sizeof(struct stack_trace_map) + (u64)bucket_count * sizeof(void *);
	u64 cost = size + (u64)attr->max_entries * (value_size + sizeof(struct stack_trace_bucket));
	struct bpf_map_memory mem;
	int err = bpf_map_charge_init(&mem, cost);
	if (err)
		return (struct bpf_map *)ERR_PTR(err);
	auto *smap = (struct stack_trace_map *)bpf_map_area_alloc(size, bpf_map_attr_numa_node(attr));
	if (!smap) {
		bpf_map_charge_finish(&mem);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	bpf_map_init_from_attr(&smap->map, attr);
	smap->bucket_count = bucket_count;
	// Taken once per map and given back in stack_map_free, or below if the buckets cannot be
	// allocated.
	err = get_callchain_buffers((int)max_depth);
	if (err)
		goto free_smap;
	err = prealloc_buckets(smap);
	if (err)
		goto put_buffers;
	bpf_map_charge_move(&smap->map.memory, &mem);
	return &smap->map;

put_buffers:
	put_callchain_buffers();
free_smap:
	// The charge is still in mem here, because it moves to the map only after the last step that
	// can fail.
	bpf_map_charge_finish(&mem);
	bpf_map_area_free(smap);
	return (struct bpf_map *)ERR_PTR(err);
}

void stack_map_free(struct bpf_map *map)
{
	struct stack_trace_map *smap = to_smap(map);
	// Programs that started before the last reference went may still be storing.
	synchronize_rcu();
	// Destroying the list frees just the per-CPU heads and does not walk the nodes, so their
	// memory may go first. The map itself goes after both, as it holds the pointers to them.
	bpf_map_area_free(smap->elem_area);
	elem_free_list_destroy(&smap->free_buckets);
	bpf_map_area_free(smap);
	put_callchain_buffers();
}

struct stack_trace_bucket *pop_bucket(struct stack_trace_map *smap)
{
	return (struct stack_trace_bucket *)elem_free_list_pop_irqsave(&smap->free_buckets);
}

void push_bucket(struct stack_trace_map *smap, struct stack_trace_bucket *bucket)
{
	elem_free_list_push_irqsave(&smap->free_buckets, &bucket->fnode);
}

// The notes of one segment that lies wholly inside the page.
int parse_build_id_notes(const u8 *page, u32 off, u32 size, unsigned char *build_id)
{
	u32 end = off + size;
	// The subtraction cannot wrap: off moves to next only when next is no greater than end.
	while (end - off >= sizeof(Elf64_Nhdr)) {
		Elf64_Nhdr nhdr;
		memcpy(&nhdr, page + off, sizeof(nhdr));
		// Sums are done in 64 bits, so huge sizes in the file cannot wrap past the check. A 4-byte
		// name and a 20-byte id after the 12-byte header put the next note 36 bytes on.
		u64 name = round_up((u64)nhdr.n_namesz, 4), desc = round_up((u64)nhdr.n_descsz, 4);
		u64 next = (u64)off + sizeof(nhdr) + name + desc;
		if (next > end)
			break;
		if (nhdr.n_type == kNoteBuildId && nhdr.n_namesz == 4 && nhdr.n_descsz > 0 &&
		    nhdr.n_descsz <= BPF_BUILD_ID_SIZE && !memcmp(page + off + sizeof(nhdr), "GNU", 4)) {
			memcpy(build_id, page + off + sizeof(nhdr) + name, nhdr.n_descsz);
			// An id shorter than the field is padded with zeros, so that records can be compared
			// byte for byte.
			memset(build_id + nhdr.n_descsz, 0, BPF_BUILD_ID_SIZE - nhdr.n_descsz);
			return 0;
		}
		off = (u32)next;
	}
	return -EINVAL;
}

// Tries each note segment in turn until one yields a build id. max_phnum bounds the header count:
// 72 headers of 56 bytes after a 64-byte file header end exactly at 4096.
template <typename Ehdr, typename Phdr> int parse_build_id_elf(const u8 *page, unsigned char *build_id, u32 max_phnum)
{
	Ehdr ehdr;
	memcpy(&ehdr, page, sizeof(ehdr));
	// The program headers must fit the first page.
	if (ehdr.e_phnum > max_phnum || ehdr.e_phoff > PAGE_SIZE ||
	    (u64)ehdr.e_phoff + (u64)ehdr.e_phnum * sizeof(Phdr) > PAGE_SIZE)
		return -EINVAL;
	for (u32 i = 0; i < ehdr.e_phnum; i++) {
		Phdr phdr;
		memcpy(&phdr, page + ehdr.e_phoff + (u64)i * sizeof(Phdr), sizeof(phdr));
		if (phdr.p_type != PT_NOTE)
			continue;
		// A segment reaching beyond the page is skipped, since only this page is at hand.
		if ((u64)phdr.p_offset >= PAGE_SIZE || (u64)phdr.p_offset + (u64)phdr.p_filesz > PAGE_SIZE)
			continue;
		if (!parse_build_id_notes(page, (u32)phdr.p_offset, (u32)phdr.p_filesz, build_id))
			return 0;
	}
	return -EINVAL;
}

int stack_map_get_build_id(struct vm_area_struct *vma, unsigned char *build_id)
{
	if (!vma->vm_file)
		return -EINVAL;
	// Looks only in the page cache and does not read the file in; if the first page is absent, the
	// caller records the plain address. The reference taken here is dropped by put_page after
	// parsing.
	struct page *page = find_get_page(vma->vm_file->f_mapping, 0);
	if (!page)
		return -EFAULT;
	int ret = stack_map_parse_build_id(page_address(page), build_id);
	put_page(page);
	return ret;
}

// Writes one record per frame: build id and file offset where the mapped file gives them,
// otherwise the address with a zeroed id. It reports no failure, so callers need not check.
void build_id_records(struct bpf_stack_build_id *id_offs, const u64 *ips, u32 trace_nr, bool user)
{
	struct stack_map_unlock_work *work = nullptr;
	bool irq_work_busy = false;
	if (irqs_disabled()) {
		work = this_cpu_ptr(&stack_map_unlock_work);
		// If this CPU's work item is still pending, its sem field is in use and a second lock
		// could not be handed over.
		if (READ_ONCE(work->irq_work.flags) & IRQ_WORK_BUSY)
			irq_work_busy = true;
	}
	struct mm_struct *mm = current->mm;
	// Without a memory map to look at, now, every frame stays an address.
	if (!user || !mm || irq_work_busy || !down_read_trylock(&mm->mmap_sem)) {
		// The trylock is the last test above, so on this path the lock is not held.
		for (u32 i = 0; i < trace_nr; i++) {
			id_offs[i].status = BPF_STACK_BUILD_ID_IP;
			id_offs[i].ip = ips[i];
			memset(id_offs[i].build_id, 0, BPF_BUILD_ID_SIZE);
		}
		return;
	}
	for (u32 i = 0; i < trace_nr; i++) {
		struct vm_area_struct *vma = find_vma(mm, ips[i]);
		// find_vma gives the first area that ends above the address, so an address in a gap before
		// that area must be ruled out.
		if (!vma || ips[i] < vma->vm_start || stack_map_get_build_id(vma, id_offs[i].build_id)) {
			id_offs[i].status = BPF_STACK_BUILD_ID_IP;
			id_offs[i].ip = ips[i];
			// Clears whatever the field held, since the bucket or buffer may have been used
			// before.
			memset(id_offs[i].build_id, 0, BPF_BUILD_ID_SIZE);
			continue;
		}
		// With 4096-byte pages, an area starting at 0x400000 with page offset 1 maps address
		// 0x400123 to file offset 0x1123.
		id_offs[i].offset = ((u64)vma->vm_pgoff << PAGE_SHIFT) + ips[i] - vma->vm_start;
		id_offs[i].status = BPF_STACK_BUILD_ID_VALID;
	}
	if (!work) {
		up_read(&mm->mmap_sem);
	} else {
		// sem must be set before queueing, because do_up_read may run as soon as the work is
		// queued.
		work->sem = &mm->mmap_sem;
		irq_work_queue(&work->irq_work);
	}
}

// Gives the next filled slot after key. A null key, one out of range or one whose slot is now
// empty starts again from slot 0. With slots 2 and 5 filled, null gives 2, 2 gives 5, and 5 gives
// -ENOENT.
int stack_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct stack_trace_map *smap = to_smap(map);
	u32 id;
	if (!key) {
		id = 0;
	} else {
		id = *(u32 *)key;
		if (id >= smap->bucket_count || !smap->buckets[id])
			id = 0;
		else
			id++;
	}
	while (id < smap->bucket_count && !READ_ONCE(smap->buckets[id]))
		id++;
	if (id >= smap->bucket_count)
		return -ENOENT;
	*(u32 *)next_key = id;
	return 0;
}

// Stored stacks are read through bpf_stackmap_copy instead.
void *stack_map_lookup_elem(struct bpf_map *, void *) { return ERR_PTR(-EOPNOTSUPP); }

int stack_map_update_elem(struct bpf_map *, void *, void *, u64) { return -EINVAL; }

int stack_map_delete_elem(struct bpf_map *map, void *key)
{
	struct stack_trace_map *smap = to_smap(map);
	u32 id = *(u32 *)key;
	if (unlikely(id >= smap->bucket_count))
		return -E2BIG;
	// The exchange gives the bucket to one caller only, so two deletions of one id cannot both
	// push it to the free list.
	struct stack_trace_bucket *old = xchg(&smap->buckets[id], nullptr);
	if (!old)
		return -ENOENT;
	push_bucket(smap, old);
	return 0;
}

// The maximum depth is read at each call: it may have been lowered after the map was made.
u32 first_kept(u32 max_depth, u32 num_elem) { return max_depth > num_elem ? max_depth - num_elem : 0; }

} // namespace

int stack_map_parse_build_id(const void *page_addr, unsigned char *build_id)
{
	const auto *page = (const u8 *)page_addr;
	if (memcmp(page, ELFMAG, SELFMAG))
		return -EINVAL;
	// The type field has the same place and size in 32-bit and 64-bit headers, so it can be read
	// before the class is known.
	Elf32_Half type;
	memcpy(&type, page + 16, sizeof(type));
	if (type != ET_EXEC && type != ET_DYN)
		return -EINVAL;
	// By the class byte: 64-bit files, then 32-bit ones.
	if (page[4] == 2)
		return parse_build_id_elf<Elf64_Ehdr, Elf64_Phdr>(page, build_id, 72);
	if (page[4] == 1)
		return parse_build_id_elf<Elf32_Ehdr, Elf32_Phdr>(page, build_id, 126);
	return -EINVAL;
}

// Returns the slot number, or a negative error. A map has at most 2^31 slots, so an id stays below
// 2^31 and cannot be taken for an error.
u64 bpf_get_stackid(u64 r1, u64 r2, u64 flags, u64, u64)
{
	auto *regs = (struct pt_regs *)(uintptr_t)r1;
	auto *map = (struct bpf_map *)(uintptr_t)r2;
	struct stack_trace_map *smap = to_smap(map);
	u32 max_depth = (u32)READ_ONCE(sysctl_perf_event_max_stack);
	if (unlikely(flags & ~(BPF_F_SKIP_FIELD_MASK | BPF_F_USER_STACK | BPF_F_FAST_STACK_CMP | BPF_F_REUSE_STACKID)))
		return (u64)-EINVAL;
	bool user = flags & BPF_F_USER_STACK;
	u32 skip = flags & BPF_F_SKIP_FIELD_MASK;
	u32 num_elem = map->value_size / record_size(map);
	u32 init_nr = first_kept(max_depth, num_elem);
	struct perf_callchain_entry *trace = get_perf_callchain(regs, init_nr, !user, user, max_depth, false, false);
	// The count includes the init_nr unused entries, so it must reach at least that before the
	// subtraction below.
	if (unlikely(!trace) || trace->nr < init_nr)
		return (u64)-EFAULT;
	u32 trace_nr = (u32)trace->nr - init_nr;
	// A stack with no frame left after the skip is an error here, whereas bpf_get_stack returns 0
	// bytes for it.
	if (trace_nr <= skip)
		return (u64)-EFAULT;
	trace_nr = min(trace_nr - skip, num_elem);
	const u64 *ips = trace->ip + init_nr + skip;
	u32 trace_len = trace_nr * (u32)sizeof(u64);
	// The hash covers the addresses even when build ids are stored; jhash2 counts 32-bit words, so
	// 3 frames make 6.
	u32 hash = jhash2((const u32 *)ips, trace_len / sizeof(u32), 0);
	// With 1024 slots, hash 0x12345678 gives id 0x278. Different hashes can share a slot, which is
	// why the full hash is kept in the bucket.
	u32 id = hash & (smap->bucket_count - 1);
	struct stack_trace_bucket *bucket = READ_ONCE(smap->buckets[id]);
	bool hash_matches = bucket && bucket->hash == hash;
	// The caller accepts an equal hash as an equal stack, so the frames are not compared.
	if (hash_matches && (flags & BPF_F_FAST_STACK_CMP))
		return id;

	struct stack_trace_bucket *new_bucket;
	if (has_build_ids(map)) {
		// Records are built in the new bucket itself before they can be compared. A free bucket is
		// thus needed even for a stack already stored, and each early return below must give it
		// back.
		new_bucket = pop_bucket(smap);
		if (unlikely(!new_bucket))
			return (u64)-ENOMEM;
		new_bucket->nr = trace_nr;
		build_id_records((struct bpf_stack_build_id *)new_bucket->data, ips, trace_nr, user);
		u32 len = trace_nr * kBuildIdRecord;
		if (hash_matches && bucket->nr == trace_nr && !memcmp(bucket->data, new_bucket->data, len)) {
			push_bucket(smap, new_bucket);
			return id;
		}
		// The slot holds a different stack, which is replaced only if the caller allows it.
		if (bucket && !(flags & BPF_F_REUSE_STACKID)) {
			push_bucket(smap, new_bucket);
			return (u64)-EEXIST;
		}
	} else {
		// Plain addresses can be compared in the chain buffer, so a bucket is taken only when
		// there is something to store.
		if (hash_matches && bucket->nr == trace_nr && !memcmp(bucket->data, ips, trace_len))
			return id;
		if (bucket && !(flags & BPF_F_REUSE_STACKID))
			return (u64)-EEXIST;
		new_bucket = pop_bucket(smap);
		if (unlikely(!new_bucket))
			return (u64)-ENOMEM;
		memcpy(new_bucket->data, ips, trace_len);
	}
	// The header must be complete before the exchange makes the bucket visible to other CPUs.
	new_bucket->hash = hash;
	new_bucket->nr = trace_nr;
	struct stack_trace_bucket *old = xchg(&smap->buckets[id], new_bucket);
	// Even if the slot was empty when read, another CPU may have filled it since; that bucket is
	// returned to the list.
	if (old)
		push_bucket(smap, old);
	return id;
}

// Returns the number of bytes written, for instance 40 for 5 plain addresses, and zeroes the rest
// of the buffer.
u64 bpf_get_stack(u64 r1, u64 r2, u64 r3, u64 flags, u64)
{
	auto *regs = (struct pt_regs *)(uintptr_t)r1;
	auto *buf = (u8 *)(uintptr_t)r2;
	u32 size = (u32)r3;
	bool user = flags & BPF_F_USER_STACK;
	bool user_build_id = flags & BPF_F_USER_BUILD_ID;
	u32 elem_size = user_build_id ? kBuildIdRecord : 8;
	long err = -EINVAL;
	u32 max_depth = (u32)READ_ONCE(sysctl_perf_event_max_stack);
	if (unlikely(flags & ~(BPF_F_SKIP_FIELD_MASK | BPF_F_USER_STACK | BPF_F_USER_BUILD_ID)))
		goto clear;
	// Build ids come from user mappings, so they are refused for kernel stacks.
	if (user_build_id && !user)
		goto clear;
	if (size % elem_size)
		goto clear;
	{
		// This block keeps its locals out of the scope of clear, since C++ forbids a goto that
		// jumps past their initialisation.
		u32 skip = flags & BPF_F_SKIP_FIELD_MASK;
		u32 num_elem = size / elem_size;
		u32 init_nr = first_kept(max_depth, num_elem);
		struct perf_callchain_entry *trace = get_perf_callchain(regs, init_nr, !user, user, max_depth, false, false);
		err = -EFAULT;
		if (unlikely(!trace) || trace->nr < init_nr)
			goto clear;
		u32 trace_nr = (u32)trace->nr - init_nr;
		if (trace_nr < skip)
			goto clear;
		trace_nr = min(trace_nr - skip, num_elem);
		const u64 *ips = trace->ip + init_nr + skip;
		u32 copy_len = trace_nr * elem_size;
		if (user_build_id)
			build_id_records((struct bpf_stack_build_id *)buf, ips, trace_nr, user);
		else
			memcpy(buf, ips, copy_len);
		if (size > copy_len)
			memset(buf + copy_len, 0, size - copy_len);
		return copy_len;
	}
clear:
	// The program may pass uninitialised memory, so the buffer is filled on failure too.
	memset(buf, 0, size);
	return (u64)err;
}

int bpf_stackmap_copy(struct bpf_map *map, void *key, void *value)
{
	struct stack_trace_map *smap = to_smap(map);
	u32 id = *(u32 *)key;
	if (unlikely(id >= smap->bucket_count))
		return -ENOENT;
	// Out of its slot while it is read, so that no helper reuses it meanwhile.
	struct stack_trace_bucket *bucket = xchg(&smap->buckets[id], nullptr);
	if (!bucket)
		return -ENOENT;
	// At most value_size, because stored stacks are cut to the frames that fit. Three addresses in
	// a 64-byte value copy 24 bytes and zero 40.
	u32 len = bucket->nr * record_size(map);
	memcpy(value, bucket->data, len);
	memset((u8 *)value + len, 0, map->value_size - len);
	// A helper may have stored another stack in the empty slot meanwhile; the bucket just read
	// replaces it, and the displaced one goes back to the free list.
	struct stack_trace_bucket *other = xchg(&smap->buckets[id], bucket);
	if (other)
		push_bucket(smap, other);
	return 0;
}

const struct bpf_func_proto bpf_get_stackid_proto = {
	.func = bpf_get_stackid,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_get_stack_proto = {
	.func = bpf_get_stack,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_UNINIT_MEM,
	.arg3_type = ARG_CONST_SIZE_OR_ZERO,
	.arg4_type = ARG_ANYTHING,
};

// Each CPU's deferred unlock, ready before any program can ask for build ids.
static int __init stack_map_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		init_irq_work(&per_cpu(stack_map_unlock_work, cpu).irq_work, do_up_read);
	return 0;
}
subsys_initcall(stack_map_init);

// There is no separate allocation check in this table: stack_map_alloc validates the attributes
// itself.
const struct bpf_map_ops stack_trace_map_ops = {
	.map_alloc = stack_map_alloc,
	.map_free = stack_map_free,
	.map_get_next_key = stack_map_get_next_key,
	.map_lookup_elem = stack_map_lookup_elem,
	.map_update_elem = stack_map_update_elem,
	.map_delete_elem = stack_map_delete_elem,
	.map_check_btf = map_check_no_btf,
};
