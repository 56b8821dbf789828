// Array maps: plain and per-CPU arrays, the descriptor arrays (programs, perf events, cgroups)
// and the array of maps, with the map-type table they fill.
#include <ombri/filter_skb.h>
#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <ombri/capability.h>
#include <ombri/bpf-cgroup.h>
#include <ombri/cgroup.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/filter.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/percpu.h>
#include <ombri/perf_event.h>
#include <ombri/rcupdate.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/capability.h>

namespace {

// The largest single allocation a value may need.
constexpr u32 kValueSizeMax = 4194304;
// A create flag outside this mask makes array_map_alloc_check return -EINVAL. The two _PROG flags
// pass here, but fd_array_map_alloc_check refuses them for descriptor arrays.
constexpr u32 kArrayCreateFlagMask = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;

struct bpf_array *to_array(const struct bpf_map *map) { return container_of((struct bpf_map *)map, struct bpf_array, map); }

// Serves both the final free and the unwinding of a half-done allocation. In the second case the
// slots past the failed one were never written, so the slot area has to start out zeroed;
// free_percpu ignores a null pointer.
void bpf_array_free_percpu(struct bpf_array *array)
{
	for (u32 i = 0; i < array->map.max_entries; i++) {
		free_percpu(array->pptrs[i]);
		// The entry count is chosen by the creator and may be huge, so the loop yields the CPU.
		// Callers must therefore be able to sleep.
		cond_resched();
	}
}

// Gives each requested index its own per-CPU area of elem_size bytes. On failure it has already
// released what it took, so the caller must not free the areas a second time.
int bpf_array_alloc_percpu(struct bpf_array *array)
{
	for (u32 i = 0; i < array->map.max_entries; i++) {
		// The size comes from the caller of map creation, so running out is an ordinary -ENOMEM
		// and not worth a kernel warning.
		void __percpu *ptr = __alloc_percpu_gfp(array->elem_size, 8, GFP_USER | __GFP_NOWARN);
		if (!ptr) {
			bpf_array_free_percpu(array);
			return -ENOMEM;
		}
		array->pptrs[i] = ptr;
		cond_resched();
	}
	return 0;
}

} // namespace

int array_map_alloc_check(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	int numa_node = bpf_map_attr_numa_node(attr);
	// Keys are read as a u32 throughout, hence the fixed key size of 4. Zero entries are refused
	// because array_map_get_next_key computes max_entries - 1, which would wrap. A node of -1
	// means none was asked for; per-CPU storage cannot be tied to one.
	if (attr->max_entries == 0 || attr->key_size != 4 || attr->value_size == 0 ||
	    (attr->map_flags & ~kArrayCreateFlagMask) || !bpf_map_flags_access_ok(attr->map_flags) ||
	    (percpu && numa_node != -1))
		return -EINVAL;
	// This limit also keeps the later round_up to 8 from wrapping: a size of 0xfffffffd would
	// otherwise round to 0.
	if (attr->value_size > kValueSizeMax)
		return -E2BIG;
	return 0;
}

namespace {

// Places the header and all slots in one allocation. A plain array keeps its values in the slots,
// while a per-CPU array keeps one pointer per slot and allocates the copies afterwards. Returns an
// error pointer, not null, on failure.
struct bpf_map *array_map_alloc(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	int numa_node = bpf_map_attr_numa_node(attr);
	bool unpriv = !capable(CAP_SYS_ADMIN);
	// A 12-byte value takes 16 bytes. A descriptor array has 4-byte values and so gets 8-byte
	// slots, wide enough for a 64-bit pointer; the array of maps relies on this when it reads
	// through value what was stored through ptrs.
	u32 elem_size = round_up(attr->value_size, 8U);
	u32 max_entries = attr->max_entries;
	// The smallest power of two at or above the count, less one; 0 for one entry.
	u32 index_mask = max_entries > 1 ? (u32)(roundup_pow_of_two((u64)max_entries) - 1) : 0;

	if (unpriv) {
		// Storage for every index the mask lets through, so that a bounds check executed
		// speculatively the wrong way still stays inside the allocation.
		u64 rounded = (u64)index_mask + 1;
		// More than 2^31 entries round up to 2^32, which a u32 would cut to 0. The sum is
		// therefore done and compared in 64 bits.
		if (rounded > 0xffffffffULL)
			return (struct bpf_map *)ERR_PTR(-E2BIG);
		// Only this local count grows; attr->max_entries stays the limit that lookups test. With 5
		// entries the mask is 7 and there is room for 8, yet indexes 5 to 7 are still refused.
		max_entries = (u32)rounded;
	}

	// The products need 64 bits: 2^20 entries of 4096 bytes make 2^32, which is 0 in a u32.
	u64 array_size = sizeof(struct bpf_array);
	if (percpu)
		array_size += (u64)max_entries * sizeof(void *);
	else
		array_size += (u64)max_entries * elem_size;

	u64 cost = array_size;
	// Uses the requested count, not the rounded one, because bpf_array_alloc_percpu allocates
	// areas for the requested indexes only. For 5 entries of 12 bytes on 4 possible CPUs this adds
	// 5 * 16 * 4 = 320 bytes.
	if (percpu)
		cost += (u64)attr->max_entries * elem_size * num_possible_cpus();

	struct bpf_map_memory mem;
	// The memory is charged before it is allocated, so a request over the limit fails early. Until
	// the charge moves into the map, each failure path has to give back mem.
	int ret = bpf_map_charge_init(&mem, cost);
	if (ret < 0)
		return (struct bpf_map *)ERR_PTR(ret);

	auto *array = (struct bpf_array *)bpf_map_area_alloc(array_size, numa_node);
	if (!array) {
		bpf_map_charge_finish(&mem);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	array->index_mask = index_mask;
	array->map.unpriv_array = unpriv;
	bpf_map_init_from_attr(&array->map, attr);
	// From here on the map owns the charge, so the failure path below finishes array->map.memory
	// instead of mem.
	bpf_map_charge_move(&array->map.memory, &mem);
	array->elem_size = elem_size;

	// The helper has undone its own per-CPU allocations by the time it fails, which leaves only
	// the charge and the main area to release.
	if (percpu && bpf_array_alloc_percpu(array)) {
		bpf_map_charge_finish(&array->map.memory);
		bpf_map_area_free(array);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	return &array->map;
}

// Returns a pointer into the map itself, not a copy. The comparison decides the result; the mask
// leaves a valid index unchanged and bounds it when the comparison is speculated past. With 5
// entries, index 4 gives 4 & 7 = 4 and index 5 gives null.
void *array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	if (unlikely(index >= array->map.max_entries))
		return nullptr;
	return array->value + (u64)array->elem_size * (index & array->index_mask);
}

// Gives the address of the value so that a program can use it without a lookup. That needs a
// single entry, since no index is checked at run time. The offset is only validated here: *imm
// receives the base address, without off added.
int array_map_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off)
{
	struct bpf_array *array = to_array(map);
	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (off >= map->value_size)
		return -EINVAL;
	*imm = (unsigned long)array->value;
	return 0;
}

// The reverse of array_map_direct_value_addr: turns an address inside the single element back into
// an offset. An address 8 bytes past the base gives 8, and one outside the element gives -ENOENT.
int array_map_direct_value_meta(const struct bpf_map *map, u64 imm, u32 *off)
{
	struct bpf_array *array = to_array(map);
	u64 base = (unsigned long)array->value;
	u64 range = array->elem_size;
	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (imm < base || imm >= base + range)
		return -ENOENT;
	*off = (u32)(imm - base);
	return 0;
}

// r1 = map, r2 = key pointer; r0 = the element or 0.
u32 array_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_array *array = to_array(map);
	struct bpf_insn *insn = insn_buf;
	// Has to match the rounding in array_map_alloc, or the emitted code would step through the
	// slots with the wrong stride.
	u32 elem_size = round_up(map->value_size, 8U);
	const int ret = BPF_REG_0;
	const int map_ptr = BPF_REG_1;
	const int index = BPF_REG_2;

	*insn++ = BPF_ALU64_IMM(BPF_ADD, map_ptr, (s32)__builtin_offsetof(struct bpf_array, value));
	*insn++ = BPF_LDX_MEM(BPF_W, ret, index, 0);
	// The jump offset counts the instructions to skip so that an index out of range lands on the
	// final move of 0. The unprivileged form skips the mask, the scaling, the add and the jump,
	// which is 4; without the mask it is 3. Adding or removing an instruction below means changing
	// both counts.
	if (map->unpriv_array) {
		*insn++ = BPF_JMP_IMM(BPF_JGE, ret, (s32)map->max_entries, 4);
		*insn++ = BPF_ALU32_IMM(BPF_AND, ret, (s32)array->index_mask);
	} else {
		*insn++ = BPF_JMP_IMM(BPF_JGE, ret, (s32)map->max_entries, 3);
	}
	// A 16-byte element is scaled by a shift of 4, a 24-byte one by a multiplication.
	if (is_power_of_2(elem_size))
		*insn++ = BPF_ALU64_IMM(BPF_LSH, ret, (s32)ilog2(elem_size));
	else
		*insn++ = BPF_ALU64_IMM(BPF_MUL, ret, (s32)elem_size);
	*insn++ = BPF_ALU64_REG(BPF_ADD, ret, map_ptr);
	*insn++ = BPF_JMP_IMM(BPF_JA, 0, 0, 1);
	*insn++ = BPF_MOV64_IMM(ret, 0);
	// The length in instructions: 8 with the mask, 7 without.
	return (u32)(insn - insn_buf);
}

// Yields only the running CPU's copy, so the caller must not migrate while it uses the pointer.
// bpf_percpu_array_copy reads the copies of all possible CPUs.
void *percpu_array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	if (unlikely(index >= array->map.max_entries))
		return nullptr;
	return this_cpu_ptr(array->pptrs[index & array->index_mask]);
}

int array_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	// With BPF_F_LOCK set aside, only BPF_ANY, BPF_NOEXIST and BPF_EXIST (0, 1 and 2) remain
	// valid.
	if (unlikely((map_flags & ~BPF_F_LOCK) > BPF_EXIST))
		return -EINVAL;
	if (unlikely(index >= array->map.max_entries))
		return -E2BIG;
	// Each index below max_entries has its element from creation on, so a request to create a new
	// one cannot succeed.
	if (unlikely(map_flags & BPF_NOEXIST))
		return -EEXIST;
	if (unlikely((map_flags & BPF_F_LOCK) && !map_value_has_spin_lock(map)))
		return -EINVAL;
	// Changes the copy of the running CPU alone; bpf_percpu_array_update is the path that sets all
	// of them.
	if (array->map.map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
		memcpy(this_cpu_ptr(array->pptrs[index & array->index_mask]), value, map->value_size);
		return 0;
	}
	char *val = array->value + (u64)array->elem_size * (index & array->index_mask);
	if (map_flags & BPF_F_LOCK)
		copy_map_value_locked(map, val, value, false);
	else
		copy_map_value(map, val, value);
	return 0;
}

// Elements live as long as the map, so there is nothing to remove; a value can only be
// overwritten.
int array_map_delete_elem(struct bpf_map *, void *) { return -EINVAL; }

void array_map_free(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);
	// Programs that started before the last reference went may still be reading.
	synchronize_rcu();
	// The per-CPU pointers are stored inside the main area, so they must be freed before it.
	if (array->map.map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
		bpf_array_free_percpu(array);
	bpf_map_area_free(array);
}

int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	// A null key becomes U32_MAX, which is out of range and so starts the walk at 0. With 3
	// entries the walk gives 0, 1, 2 and then -ENOENT. A key past the end also restarts at 0
	// instead of failing.
	u32 index = key ? *(u32 *)key : U32_MAX;
	auto *next = (u32 *)next_key;
	if (index >= map->max_entries) {
		*next = 0;
		return 0;
	}
	if (index == map->max_entries - 1)
		return -ENOENT;
	*next = index + 1;
	return 0;
}

} // namespace

// Fills value with one slice per possible CPU, in the order of the CPU iteration. The buffer must
// hold elem_size times the number of possible CPUs: a 12-byte value on 4 CPUs needs 4 * 16 = 64
// bytes, not 48.
int bpf_percpu_array_copy(struct bpf_map *map, void *key, void *value)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	if (unlikely(index >= map->max_entries))
		return -ENOENT;
	// Each CPU's copy goes out as elem_size bytes, so 8-byte alignment holds for every slice.
	u32 size = array->elem_size;
	rcu_read_lock();
	void __percpu *pptr = array->pptrs[index & array->index_mask];
	u32 off = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		memcpy((char *)value + off, per_cpu_ptr(pptr, cpu), size);
		off += size;
	}
	rcu_read_unlock();
	return 0;
}

// The writing counterpart of bpf_percpu_array_copy, with the same slice size and CPU order, so a
// buffer filled by one can be handed to the other.
int bpf_percpu_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	// BPF_F_LOCK is refused here too, since it is larger than BPF_EXIST.
	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	if (unlikely(index >= map->max_entries))
		return -E2BIG;
	if (unlikely(map_flags == BPF_NOEXIST))
		return -EEXIST;
	u32 size = array->elem_size;
	rcu_read_lock();
	void __percpu *pptr = array->pptrs[index & array->index_mask];
	u32 off = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		memcpy(per_cpu_ptr(pptr, cpu), (char *)value + off, size);
		off += size;
	}
	rcu_read_unlock();
	return 0;
}

namespace {

void array_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	rcu_read_lock();
	void *value = array_map_lookup_elem(map, key);
	if (value) {
		// A data-section array may have no key type, as array_map_check_btf allows; its only index
		// is then left out of the output.
		if (map->btf_key_type_id)
			seq_printf(m, "%u: ", *(u32 *)key);
		btf_type_seq_show(map->btf, map->btf_value_type_id, value, m);
		seq_puts(m, "\n");
	}
	rcu_read_unlock();
}

void percpu_array_map_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	// This path reads pptrs directly instead of going through a lookup, so it has to check the
	// range itself. An index out of range prints nothing.
	if (index >= map->max_entries)
		return;
	rcu_read_lock();
	seq_printf(m, "%u: ", index);
	btf_type_seq_show_percpu(map->btf, map->btf_value_type_id, array->pptrs[index & array->index_mask], m);
	rcu_read_unlock();
}

// The key of an array is its index: a 32-bit int at bit 0. A single-element array of a
// data section may instead go without a key type.
int array_map_check_btf(const struct bpf_map *map, const struct btf *, const struct btf_type *key_type,
			const struct btf_type *value_type)
{
	if (btf_type_kind(key_type) == BTF_KIND_UNKN) {
		if (map->map_type != BPF_MAP_TYPE_ARRAY || map->max_entries != 1)
			return -EINVAL;
		if (btf_type_kind(value_type) != BTF_KIND_DATASEC)
			return -EINVAL;
		return 0;
	}
	if (btf_type_kind(key_type) != BTF_KIND_INT)
		return -EINVAL;
	u32 int_data;
	// For an integer type, BTF stores the word with its width and bit offset right after the
	// btf_type header, which is where key_type + 1 points.
	memcpy(&int_data, key_type + 1, sizeof(int_data));
	if (BTF_INT_BITS(int_data) != 32 || BTF_INT_OFFSET(int_data))
		return -EINVAL;
	return 0;
}

} // namespace

const struct bpf_map_ops array_map_ops = {
	.map_alloc_check = array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
	.map_gen_lookup = array_map_gen_lookup,
	.map_seq_show_elem = array_map_seq_show_elem,
	.map_check_btf = array_map_check_btf,
	.map_direct_value_addr = array_map_direct_value_addr,
	.map_direct_value_meta = array_map_direct_value_meta,
};

// Shares allocation, update and free with the plain array, which branch on the map type. It has no
// generated lookup or direct value address, because its elements sit behind per-CPU pointers and
// not in the main area.
const struct bpf_map_ops percpu_array_map_ops = {
	.map_alloc_check = array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = percpu_array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
	.map_seq_show_elem = percpu_array_map_seq_show_elem,
	.map_check_btf = array_map_check_btf,
};

// Descriptor arrays: each slot holds a counted reference to an object named by a descriptor.
namespace {

// User space passes a 32-bit descriptor as the value, whatever the slot holds inside the kernel.
int fd_array_map_alloc_check(union bpf_attr *attr)
{
	if (attr->value_size != sizeof(u32))
		return -EINVAL;
	if (attr->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG))
		return -EINVAL;
	return array_map_alloc_check(attr);
}

void fd_array_map_free(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);
	synchronize_rcu();
	// References are not dropped here, only checked for. Each slot must have been emptied
	// beforehand, or the kernel stops at this line.
	for (u32 i = 0; i < array->map.max_entries; i++)
		BUG_ON(array->ptrs[i] != nullptr);
	bpf_map_area_free(array);
}

// Gives an error pointer and not null, so a caller testing only for null would take it for an
// element.
void *fd_array_map_lookup_elem(struct bpf_map *, void *) { return ERR_PTR(-EOPNOTSUPP); }

int fd_array_map_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	if (index >= array->map.max_entries)
		return -E2BIG;
	// The exchange empties the slot and takes the old pointer in one step. If two deletes or an
	// update race, one of them alone gets that pointer, so its reference is dropped once.
	void *old_ptr = xchg(&array->ptrs[index], (void *)nullptr);
	if (!old_ptr)
		return -ENOENT;
	map->ops->map_fd_put_ptr(old_ptr);
	return 0;
}

// Empty slots make the delete return -ENOENT, which is ignored, so clearing an array twice is
// harmless.
void bpf_fd_array_map_clear(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);
	for (u32 i = 0; i < array->map.max_entries; i++)
		fd_array_map_delete_elem(map, &i);
}

} // namespace

int bpf_fd_array_map_lookup_elem(struct bpf_map *map, void *key, u32 *value)
{
	// User space gets back an object id and never the pointer. Perf-event and cgroup arrays set no
	// such callback and answer -ENOTSUPP.
	if (!map->ops->map_fd_sys_lookup_elem)
		return -ENOTSUPP;
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	int ret = -ENOENT;
	// Keeps the object from being freed under the id callback if another CPU empties the slot
	// meanwhile.
	rcu_read_lock();
	if (index < map->max_entries) {
		void *ptr = READ_ONCE(array->ptrs[index & array->index_mask]);
		if (ptr) {
			*value = map->ops->map_fd_sys_lookup_elem(ptr);
			ret = 0;
		}
	}
	rcu_read_unlock();
	return ret;
}

int bpf_fd_array_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value,
				 u64 map_flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	u32 ufd = *(u32 *)value;
	if (map_flags != BPF_ANY)
		return -EINVAL;
	if (index >= array->map.max_entries)
		return -E2BIG;
	// The new reference is taken before the slot is touched, so a bad descriptor leaves the old
	// entry in place.
	void *new_ptr = map->ops->map_fd_get_ptr(map, map_file, (int)ufd);
	if (IS_ERR(new_ptr))
		return (int)PTR_ERR(new_ptr);
	void *old_ptr = xchg(&array->ptrs[index], new_ptr);
	if (old_ptr)
		map->ops->map_fd_put_ptr(old_ptr);
	return 0;
}

namespace {

void *prog_fd_array_get_ptr(struct bpf_map *map, struct file *, int fd)
{
	struct bpf_prog *prog = bpf_prog_get((u32)fd);
	if (IS_ERR(prog))
		return prog;
	// The reference from bpf_prog_get passes to the slot on success; a program that does not fit
	// this array has to give it back here.
	if (!bpf_prog_array_compatible(to_array(map), prog)) {
		bpf_prog_put(prog);
		return ERR_PTR(-EINVAL);
	}
	return prog;
}

void prog_fd_array_put_ptr(void *ptr) { bpf_prog_put((struct bpf_prog *)ptr); }

u32 prog_fd_array_sys_lookup_elem(void *ptr) { return bpf_prog_id((struct bpf_prog *)ptr); }

// With the last user reference gone, tail-call chains must not keep their programs alive.
void prog_array_map_release_uref(struct bpf_map *map) { bpf_fd_array_map_clear(map); }

void *perf_event_fd_array_get_ptr(struct bpf_map *, struct file *map_file, int fd)
{
	struct file *perf_file = perf_event_get((unsigned int)fd);
	if (IS_ERR(perf_file))
		return perf_file;
	auto *event = static_cast<struct perf_event *>(perf_file->private_data);
	u64 value;
	// Programs read counters locally: an event they could not read has no place here.
	if (perf_event_read_local(event, &value, nullptr, nullptr) == -EOPNOTSUPP) {
		fput(perf_file);
		return ERR_PTR(-EOPNOTSUPP);
	}
	auto *ee = static_cast<struct bpf_event_entry *>(kzalloc(sizeof(struct bpf_event_entry), GFP_ATOMIC));
	if (!ee) {
		fput(perf_file);
		return ERR_PTR(-ENOMEM);
	}
	// The entry owns the perf_file reference, which keeps the event alive. No reference is taken
	// on map_file: it serves only as a tag that perf_event_fd_array_release compares.
	ee->event = event;
	ee->perf_file = perf_file;
	ee->map_file = map_file;
	return ee;
}

void bpf_event_entry_free_rcu(struct rcu_head *rcu)
{
	auto *ee = container_of(rcu, struct bpf_event_entry, rcu);
	fput(ee->perf_file);
	kfree(ee);
}

// Programs may still hold the entry: it goes after a grace period.
void perf_event_fd_array_put_ptr(void *ptr)
{
	call_rcu(&static_cast<struct bpf_event_entry *>(ptr)->rcu, bpf_event_entry_free_rcu);
}

// A perf event is held through the map file that stored it: when that file goes, so do
// its entries.
void perf_event_fd_array_release(struct bpf_map *map, struct file *map_file)
{
	struct bpf_array *array = to_array(map);
	// Entries are freed through call_rcu, so one read in this loop stays valid for the map_file
	// comparison even if an update replaces it at the same time.
	rcu_read_lock();
	for (u32 i = 0; i < array->map.max_entries; i++) {
		auto *ee = static_cast<struct bpf_event_entry *>(READ_ONCE(array->ptrs[i]));
		if (ee && ee->map_file == map_file)
			fd_array_map_delete_elem(map, &i);
	}
	rcu_read_unlock();
}

void *cgroup_fd_array_get_ptr(struct bpf_map *, struct file *, int fd) { return cgroup_get_from_fd(fd); }

void cgroup_fd_array_put_ptr(void *ptr) { cgroup_put((struct cgroup *)ptr); }

void cgroup_fd_array_free(struct bpf_map *map)
{
	// The cgroup table has no release hook that empties the slots, so it is done here, before the
	// check in fd_array_map_free.
	bpf_fd_array_map_clear(map);
	fd_array_map_free(map);
}

struct bpf_map *array_of_map_alloc(union bpf_attr *attr)
{
	// The template comes first, so a bad inner map is refused before the array is allocated. If
	// the array then fails, the template has to be freed here, as no map owns it yet.
	struct bpf_map *inner_map_meta = inner_map_meta_alloc((int)attr->inner_map_fd);
	if (IS_ERR(inner_map_meta))
		return inner_map_meta;
	struct bpf_map *map = array_map_alloc(attr);
	if (IS_ERR(map)) {
		inner_map_meta_free(inner_map_meta);
		return map;
	}
	map->inner_map_meta = inner_map_meta;
	return map;
}

void array_of_map_free(struct bpf_map *map)
{
	// Inner maps are cleared and the template freed only after the last reader is gone.
	inner_map_meta_free(map->inner_map_meta);
	bpf_fd_array_map_clear(map);
	fd_array_map_free(map);
}

void *array_of_map_lookup_elem(struct bpf_map *map, void *key)
{
	// The lookup returns the address of the slot, and the slot holds the pointer to the inner map.
	// Null can therefore mean an index out of range or an empty slot.
	struct bpf_map **inner_map = (struct bpf_map **)array_map_lookup_elem(map, key);
	if (!inner_map)
		return nullptr;
	return READ_ONCE(*inner_map);
}

u32 array_of_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_array *array = to_array(map);
	u32 elem_size = round_up(map->value_size, 8U);
	struct bpf_insn *insn = insn_buf;
	const int ret = BPF_REG_0;
	const int map_ptr = BPF_REG_1;
	const int index = BPF_REG_2;

	*insn++ = BPF_ALU64_IMM(BPF_ADD, map_ptr, (s32)__builtin_offsetof(struct bpf_array, value));
	*insn++ = BPF_LDX_MEM(BPF_W, ret, index, 0);
	// Same layout as array_map_gen_lookup with two more instructions, the load of the inner map
	// pointer and its null test, so the jumps to the final move grow from 4 and 3 to 6 and 5.
	if (map->unpriv_array) {
		*insn++ = BPF_JMP_IMM(BPF_JGE, ret, (s32)map->max_entries, 6);
		*insn++ = BPF_ALU32_IMM(BPF_AND, ret, (s32)array->index_mask);
	} else {
		*insn++ = BPF_JMP_IMM(BPF_JGE, ret, (s32)map->max_entries, 5);
	}
	if (is_power_of_2(elem_size))
		*insn++ = BPF_ALU64_IMM(BPF_LSH, ret, (s32)ilog2(elem_size));
	else
		*insn++ = BPF_ALU64_IMM(BPF_MUL, ret, (s32)elem_size);
	*insn++ = BPF_ALU64_REG(BPF_ADD, ret, map_ptr);
	*insn++ = BPF_LDX_MEM(BPF_DW, ret, ret, 0);
	*insn++ = BPF_JMP_IMM(BPF_JEQ, ret, 0, 1);
	*insn++ = BPF_JMP_IMM(BPF_JA, 0, 0, 1);
	*insn++ = BPF_MOV64_IMM(ret, 0);
	return (u32)(insn - insn_buf);
}

} // namespace

// Inner maps of the maps of maps, as a counted reference (arrays and hashes share these).
void *bpf_map_fd_get_ptr(struct bpf_map *map, struct file *, int ufd)
{
	struct fd f = fdget((unsigned int)ufd);
	struct bpf_map *inner_map = __bpf_map_get(f);
	if (IS_ERR(inner_map))
		return inner_map;
	// The count has to be raised before fdput, because until then the descriptor may be all that
	// keeps the inner map alive.
	if (inner_map_meta_equal(map->inner_map_meta, inner_map))
		inner_map = bpf_map_inc(inner_map, false);
	else
		inner_map = (struct bpf_map *)ERR_PTR(-EINVAL);
	fdput(f);
	return inner_map;
}

void bpf_map_fd_put_ptr(void *ptr) { bpf_map_put((struct bpf_map *)ptr); }

u32 bpf_map_fd_sys_lookup_elem(void *ptr) { return ((struct bpf_map *)ptr)->id; }

// The template of a map of maps: what every inner map must look like to the verifier.
struct bpf_map *inner_map_meta_alloc(int inner_map_fd)
{
	struct fd f = fdget((unsigned int)inner_map_fd);
	struct bpf_map *inner_map = __bpf_map_get(f);
	if (IS_ERR(inner_map))
		return inner_map;
	struct bpf_map *inner_map_meta = nullptr;
	u32 type = inner_map->map_type;
	if (type == BPF_MAP_TYPE_PROG_ARRAY || type == BPF_MAP_TYPE_CGROUP_STORAGE ||
	    type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE || map_value_has_spin_lock(inner_map)) {
		inner_map_meta = (struct bpf_map *)ERR_PTR(-ENOTSUPP);
	} else if (inner_map->inner_map_meta) {
		// One level only.
		inner_map_meta = (struct bpf_map *)ERR_PTR(-EINVAL);
	} else {
		// An array template must be a whole bpf_array, because index_mask and elem_size lie
		// outside the embedded bpf_map. It carries no element storage.
		size_t size = type == BPF_MAP_TYPE_ARRAY ? sizeof(struct bpf_array) : sizeof(struct bpf_map);
		inner_map_meta = (struct bpf_map *)kzalloc(size, GFP_USER);
		if (!inner_map_meta) {
			inner_map_meta = (struct bpf_map *)ERR_PTR(-ENOMEM);
		} else {
			inner_map_meta->map_type = inner_map->map_type;
			inner_map_meta->key_size = inner_map->key_size;
			inner_map_meta->value_size = inner_map->value_size;
			inner_map_meta->map_flags = inner_map->map_flags;
			inner_map_meta->max_entries = inner_map->max_entries;
			inner_map_meta->spin_lock_off = inner_map->spin_lock_off;
			inner_map_meta->ops = inner_map->ops;
			// array_map_gen_lookup reads unpriv_array and index_mask from the map it is given, so
			// the template needs the same values as the real inner map.
			if (type == BPF_MAP_TYPE_ARRAY) {
				inner_map_meta->unpriv_array = inner_map->unpriv_array;
				to_array(inner_map_meta)->index_mask = to_array(inner_map)->index_mask;
				to_array(inner_map_meta)->elem_size = to_array(inner_map)->elem_size;
			}
		}
	}
	fdput(f);
	return inner_map_meta;
}

void inner_map_meta_free(struct bpf_map *map_meta) { kfree(map_meta); }

// Entry counts must match exactly: 5 and 6 entries share the mask 7, but have different limits.
// The mask itself follows from max_entries and needs no comparison.
bool inner_map_meta_equal(const struct bpf_map *meta0, const struct bpf_map *meta1)
{
	return meta0->map_type == meta1->map_type && meta0->key_size == meta1->key_size &&
	       meta0->value_size == meta1->value_size && meta0->map_flags == meta1->map_flags &&
	       meta0->max_entries == meta1->max_entries;
}

// The slots are emptied by map_release_uref, so map_free can be the plain fd_array_map_free.
const struct bpf_map_ops prog_array_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = fd_array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_release_uref = prog_array_map_release_uref,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = prog_fd_array_get_ptr,
	.map_fd_put_ptr = prog_fd_array_put_ptr,
	.map_fd_sys_lookup_elem = prog_fd_array_sys_lookup_elem,
	.map_check_btf = map_check_no_btf,
};

// Here map_release empties the slots, file by file, as each map file is closed.
const struct bpf_map_ops perf_event_array_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_release = perf_event_fd_array_release,
	.map_free = fd_array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = perf_event_fd_array_get_ptr,
	.map_fd_put_ptr = perf_event_fd_array_put_ptr,
	.map_check_btf = map_check_no_btf,
};

const struct bpf_map_ops cgroup_array_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = cgroup_fd_array_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = cgroup_fd_array_get_ptr,
	.map_fd_put_ptr = cgroup_fd_array_put_ptr,
	.map_check_btf = map_check_no_btf,
};

const struct bpf_map_ops array_of_maps_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_of_map_alloc,
	.map_free = array_of_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = array_of_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = bpf_map_fd_get_ptr,
	.map_fd_put_ptr = bpf_map_fd_put_ptr,
	.map_gen_lookup = array_of_map_gen_lookup,
	.map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
	.map_check_btf = map_check_no_btf,
};

// The map types built so far; an empty slot refuses creation.
const struct bpf_map_ops *const bpf_map_type_table[__MAX_BPF_MAP_TYPE] = {
	nullptr,                   // unspec
	&htab_map_ops,             // hash
	&array_map_ops,            // array
	&prog_array_map_ops,       // program array
	&perf_event_array_map_ops, // perf-event array
	&htab_percpu_map_ops,      // per-CPU hash
	&percpu_array_map_ops,     // per-CPU array
	&stack_trace_map_ops,      // stack trace
	&cgroup_array_map_ops,     // cgroup array
	&htab_lru_map_ops,         // LRU hash
	&htab_lru_percpu_map_ops,  // LRU per-CPU hash
	&trie_map_ops,             // longest-prefix trie
	&array_of_maps_map_ops,    // array of maps
	&htab_of_maps_map_ops,     // hash of maps
	nullptr,                   // device map
	nullptr,                   // socket map (not built)
	nullptr,                   // CPU map
	nullptr,                   // XDP-socket map
	nullptr,                   // socket hash (not built)
	&cgroup_storage_map_ops,   // cgroup storage
	nullptr,                   // reuseport array
	&cgroup_storage_map_ops,   // per-CPU cgroup storage
	&queue_map_ops,            // queue
	&stack_map_ops,            // stack
	&sk_storage_map_ops,       // socket storage
	nullptr,                   // device hash
};
// The table is indexed by map type, so order matters. Missing initialisers would silently become
// null; this check stops the build when the number of types changes, so that the table is extended
// with it.
static_assert(sizeof(bpf_map_type_table) / sizeof(bpf_map_type_table[0]) == 26, "one slot per map type");
