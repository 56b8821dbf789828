// Cgroup storage maps: one value per (group, attach type) a program is attached to, made by
// the attachment and reached by the program without a key through the current-storage
// pointers of its CPU. One map serves one program. Shared values are replaced whole under
// RCU, so a reader sees the old or the new value, never a mix.
#include <asm/page.h>
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <ombri/cgroup.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/percpu.h>
#include <ombri/rbtree.h>
#include <ombri/rcupdate.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>

// Keeps per-attachment values for cgroup programs. A program first claims a map through assign;
// each attachment then allocates an element, links it under its group and attach type, and later
// unlinks and frees it. The map's tree finds elements by key and its list gives the order for key
// iteration, both guarded by the map lock. Access by key goes through the ops table and the
// per-CPU copy functions, while a running program gets its value through bpf_get_local_storage.
// Each element is charged to the map, and elements and replaced buffers are freed after a grace
// period.
struct bpf_cgroup_storage_map {
	struct bpf_map map;
	// Covers the tree, the list and the program claim; the contents of values are outside it.
	spinlock_t lock;
	struct bpf_prog *prog;
	struct rb_root root;
	// Linked and unlinked together with the tree, newest element first.
	struct list_head list;
};

namespace {

constexpr u32 kStorageFlags =
	BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;

struct bpf_cgroup_storage_map *map_to_storage(struct bpf_map *map)
{
	return container_of(map, struct bpf_cgroup_storage_map, map);
}

// Orders by inode id first and attach type second, so a group's elements are neighbours in the
// tree: (7, 2) sorts before (8, 0).
int key_cmp(const struct bpf_cgroup_storage_key *a, const struct bpf_cgroup_storage_key *b)
{
	if (a->cgroup_inode_id != b->cgroup_inode_id)
		return a->cgroup_inode_id < b->cgroup_inode_id ? -1 : 1;
	if (a->attach_type != b->attach_type)
		return a->attach_type < b->attach_type ? -1 : 1;
	return 0;
}

// The caller holds the map lock.
struct bpf_cgroup_storage *lookup(struct bpf_cgroup_storage_map *map, const struct bpf_cgroup_storage_key *key)
{
	struct rb_node *node = map->root.rb_node;
	while (node) {
		auto *storage = container_of(node, struct bpf_cgroup_storage, node);
		int c = key_cmp(key, &storage->key);
		if (c < 0)
			node = node->rb_left;
		else if (c > 0)
			node = node->rb_right;
		else
			return storage;
	}
	return nullptr;
}

int insert(struct bpf_cgroup_storage_map *map, struct bpf_cgroup_storage *storage)
{
	struct rb_node **p = &map->root.rb_node, *parent = nullptr;
	while (*p) {
		auto *other = container_of(*p, struct bpf_cgroup_storage, node);
		parent = *p;
		int c = key_cmp(&storage->key, &other->key);
		if (c < 0)
			p = &(*p)->rb_left;
		else if (c > 0)
			p = &(*p)->rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&storage->node, parent, p);
	rb_insert_color(&storage->node, &map->root);
	return 0;
}

struct storage_guard {
	struct bpf_cgroup_storage_map *map;
	explicit storage_guard(struct bpf_cgroup_storage_map *m) : map(m) { spin_lock_bh(&map->lock); }
	~storage_guard() { spin_unlock_bh(&map->lock); }
	storage_guard(const storage_guard &) = delete;
	storage_guard &operator=(const storage_guard &) = delete;
};

// The element of a key, found under the map lock; the caller's RCU section keeps it.
struct bpf_cgroup_storage *find(struct bpf_map *map, const void *key)
{
	struct bpf_cgroup_storage_map *smap = container_of(map, struct bpf_cgroup_storage_map, map);
	storage_guard g(smap);
	return lookup(smap, (const struct bpf_cgroup_storage_key *)key);
}

// Each CPU's copy of a per-CPU element, in CPU order, at its 8-byte-rounded size: into
// value, or from it.
int percpu_copy(struct bpf_map *map, void *key, void *value, bool out)
{
	rcu_read_lock();
	struct bpf_cgroup_storage *storage = find(map, key);
	if (!storage) {
		rcu_read_unlock();
		return -ENOENT;
	}
	// A 12-byte value takes 16 bytes per CPU, so with four possible CPUs the buffer behind value
	// must hold 64 bytes.
	u32 size = round_up(map->value_size, 8), off = 0;
	int cpu;
	// Possible CPUs, not just online ones, so the layout does not shift when a CPU goes offline.
	for_each_possible_cpu(cpu) {
		void *slot = per_cpu_ptr(storage->percpu_buf, cpu);
		if (out)
			memcpy((char *)value + off, slot, size);
		else
			memcpy(slot, (char *)value + off, size);
		off += size;
	}
	rcu_read_unlock();
	return 0;
}

struct bpf_map *cgroup_storage_map_alloc(union bpf_attr *attr)
{
	if (attr->key_size != sizeof(struct bpf_cgroup_storage_key))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (!attr->value_size)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (attr->value_size > PAGE_SIZE)
		return (struct bpf_map *)ERR_PTR(-E2BIG);
	if ((attr->map_flags & ~kStorageFlags) || !bpf_map_flags_access_ok(attr->map_flags))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	// Attachments make the elements.
	if (attr->max_entries)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	// The charge is taken before the allocation, so a refused charge leaves nothing to free; once
	// the map exists, the charge moves into it.
	struct bpf_map_memory mem;
	int ret = bpf_map_charge_init(&mem, sizeof(struct bpf_cgroup_storage_map));
	if (ret < 0)
		return (struct bpf_map *)ERR_PTR(ret);
	auto *map = (struct bpf_cgroup_storage_map *)kzalloc(sizeof(struct bpf_cgroup_storage_map), GFP_USER);
	if (!map) {
		bpf_map_charge_finish(&mem);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	bpf_map_charge_move(&map->map.memory, &mem);
	bpf_map_init_from_attr(&map->map, attr);
	spin_lock_init(&map->lock);
	map->root = RB_ROOT;
	INIT_LIST_HEAD(&map->list);
	return &map->map;
}

void cgroup_storage_map_free(struct bpf_map *_map)
{
	struct bpf_cgroup_storage_map *map = map_to_storage(_map);
	// Both must be empty: an element still linked here would keep a pointer into the freed map.
	WARN_ON(!RB_EMPTY_ROOT(&map->root));
	WARN_ON(!list_empty(&map->list));
	kfree(map);
}

// Elements live as long as their attachment, so deletion by key is refused.
int cgroup_storage_delete_elem(struct bpf_map *, void *) { return -EINVAL; }

void *cgroup_storage_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_cgroup_storage *storage = find(map, key);
	if (!storage)
		return nullptr;
	// The pointer stays good only within the caller's RCU section, as an update may replace the
	// buffer at any time.
	return &READ_ONCE(storage->buf)->data[0];
}

void free_buffer_rcu(struct rcu_head *rcu) { kfree(container_of(rcu, struct bpf_storage_buffer, rcu)); }

// There are two ways to write: with BPF_F_LOCK the value is copied into the present buffer under
// the value's own spin lock; otherwise a fresh buffer is filled and swapped in. Elements are not
// created here, so a missing key gives -ENOENT and BPF_NOEXIST gives -EINVAL.
int cgroup_storage_update_elem(struct bpf_map *map, void *_key, void *value, u64 flags)
{
	if (flags & ~(BPF_F_LOCK | BPF_EXIST))
		return -EINVAL;
	if ((flags & BPF_F_LOCK) && !map_value_has_spin_lock(map))
		return -EINVAL;
	struct bpf_cgroup_storage *storage = find(map, _key);
	if (!storage)
		return -ENOENT;
	if (flags & BPF_F_LOCK) {
		copy_map_value_locked(map, storage->buf->data, value, false);
		return 0;
	}
	auto *new_buf = (struct bpf_storage_buffer *)kmalloc(sizeof(struct bpf_storage_buffer) + map->value_size,
							     __GFP_ZERO | GFP_ATOMIC | __GFP_NOWARN);
	if (!new_buf)
		return -ENOMEM;
	memcpy(&new_buf->data[0], value, map->value_size);
	// The copied bytes may hold anything where the value's spin lock sits, so the lock is set up
	// after the copy and before the buffer is published.
	check_and_init_map_lock(map, new_buf->data);
	// After the exchange new_buf names the old buffer, and two racing updates each get a different
	// one to free. Readers may still hold it, hence the grace period.
	new_buf = xchg(&storage->buf, new_buf);
	call_rcu(&new_buf->rcu, free_buffer_rcu);
	return 0;
}

// Walks the list, not the tree, so keys come newest first rather than sorted. A null key asks for
// the first one; an unknown key gives -ENOENT, just as the last one does.
int cgroup_storage_get_next_key(struct bpf_map *_map, void *_key, void *_next_key)
{
	struct bpf_cgroup_storage_map *map = map_to_storage(_map);
	auto *key = (struct bpf_cgroup_storage_key *)_key;
	auto *next = (struct bpf_cgroup_storage_key *)_next_key;
	storage_guard g(map);
	if (list_empty(&map->list))
		return -ENOENT;
	struct bpf_cgroup_storage *storage;
	if (key) {
		storage = lookup(map, key);
		if (!storage || list_is_last(&storage->list, &map->list))
			return -ENOENT;
		storage = list_next_entry(storage, list);
	} else {
		storage = list_first_entry(&map->list, struct bpf_cgroup_storage, list);
	}
	next->cgroup_inode_id = storage->key.cgroup_inode_id;
	next->attach_type = storage->key.attach_type;
	return 0;
}

// The key is a structure of a 64-bit id at bit 0 and a 32-bit attach type at bit 64.
int cgroup_storage_check_btf(const struct bpf_map *, const struct btf *btf, const struct btf_type *key_type,
			     const struct btf_type *)
{
	if (!btf_type_is_struct(key_type) || btf_type_vlen(key_type) != 2)
		return -EINVAL;
	const struct btf_member *m = btf_type_member(key_type);
	if (!btf_member_is_reg_int(btf, key_type, m, 0, 8))
		return -EINVAL;
	m++;
	if (!btf_member_is_reg_int(btf, key_type, m, 64, 4))
		return -EINVAL;
	return 0;
}

void cgroup_storage_seq_show_elem(struct bpf_map *map, void *_key, struct seq_file *m)
{
	auto *key = (struct bpf_cgroup_storage_key *)_key;
	// The RCU section covers the whole print, as the element and its values are read after the map
	// lock has been dropped.
	rcu_read_lock();
	struct bpf_cgroup_storage *storage = find(map, key);
	if (!storage) {
		rcu_read_unlock();
		return;
	}
	btf_type_seq_show(map->btf, map->btf_key_type_id, key, m);
	if (cgroup_storage_type(map) == BPF_CGROUP_STORAGE_SHARED) {
		seq_puts(m, ": ");
		btf_type_seq_show(map->btf, map->btf_value_type_id, &READ_ONCE(storage->buf)->data[0], m);
		seq_puts(m, "\n");
	} else {
		seq_puts(m, ": {\n");
		int cpu;
		for_each_possible_cpu(cpu) {
			seq_printf(m, "\tcpu%d: ", cpu);
			btf_type_seq_show(map->btf, map->btf_value_type_id, per_cpu_ptr(storage->percpu_buf, cpu), m);
			seq_puts(m, "\n");
		}
		seq_puts(m, "}\n");
	}
	rcu_read_unlock();
}

// Pages to charge, which must come out the same at allocation and at free. A shared 100-byte value
// costs 88 + 16 + 100 = 204 bytes, one page; per CPU, on 64 possible CPUs, it costs 104 * 64 =
// 6656 bytes, two pages of 4096.
u32 storage_pages(struct bpf_map *map, enum bpf_cgroup_storage_type stype)
{
	u64 size;
	if (stype == BPF_CGROUP_STORAGE_SHARED)
		size = sizeof(struct bpf_cgroup_storage) + sizeof(struct bpf_storage_buffer) + map->value_size;
	else
		size = (u64)round_up(map->value_size, 8) * num_possible_cpus();
	return (u32)(round_up(size, PAGE_SIZE) >> PAGE_SHIFT);
}

void free_storage_rcu(struct rcu_head *rcu)
{
	struct bpf_cgroup_storage *storage = container_of(rcu, struct bpf_cgroup_storage, rcu);
	if (cgroup_storage_type(&storage->map->map) == BPF_CGROUP_STORAGE_SHARED)
		kfree(storage->buf);
	else
		free_percpu(storage->percpu_buf);
	kfree(storage);
}

} // namespace

static_assert(sizeof(struct bpf_cgroup_storage) == 88, "the element record the charge counts");
static_assert(sizeof(struct bpf_storage_buffer) == 16, "the buffer header the charge counts");

enum bpf_cgroup_storage_type cgroup_storage_type(const struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE ? BPF_CGROUP_STORAGE_PERCPU
								   : BPF_CGROUP_STORAGE_SHARED;
}

// Ties one program to one map of each kind, in both directions, and may be repeated for the same
// pair. A map owned by another program, or a program that already has another map of this kind,
// gives -EBUSY.
int bpf_cgroup_storage_assign(struct bpf_prog *prog, struct bpf_map *_map)
{
	enum bpf_cgroup_storage_type stype = cgroup_storage_type(_map);
	struct bpf_cgroup_storage_map *map = map_to_storage(_map);
	storage_guard g(map);
	if (map->prog && map->prog != prog)
		return -EBUSY;
	if (prog->aux->cgroup_storage[stype] && prog->aux->cgroup_storage[stype] != _map)
		return -EBUSY;
	map->prog = prog;
	// The program's record keeps the map it uses for each kind.
	prog->aux->cgroup_storage[stype] = _map;
	return 0;
}

void bpf_cgroup_storage_release(struct bpf_prog *prog, struct bpf_map *_map)
{
	enum bpf_cgroup_storage_type stype = cgroup_storage_type(_map);
	struct bpf_cgroup_storage_map *map = map_to_storage(_map);
	storage_guard g(map);
	if (map->prog == prog) {
		WARN_ON(prog->aux->cgroup_storage[stype] != _map);
		map->prog = nullptr;
		prog->aux->cgroup_storage[stype] = nullptr;
	}
}

// Null means the program uses no map of this kind and an error pointer means failure, so callers
// have to tell the two apart. The element is not linked yet and its key is still zero.
struct bpf_cgroup_storage *bpf_cgroup_storage_alloc(struct bpf_prog *prog, enum bpf_cgroup_storage_type stype)
{
	struct bpf_map *map = prog->aux->cgroup_storage[stype];
	if (!map)
		return nullptr;
	u32 pages = storage_pages(map, stype);
	if (bpf_map_charge_memlock(map, pages))
		return (struct bpf_cgroup_storage *)ERR_PTR(-EPERM);
	auto *storage = (struct bpf_cgroup_storage *)kzalloc(sizeof(struct bpf_cgroup_storage),
							    __GFP_ZERO | GFP_USER | __GFP_NOWARN);
	if (!storage)
		goto enomem;
	if (stype == BPF_CGROUP_STORAGE_SHARED) {
		storage->buf = (struct bpf_storage_buffer *)kzalloc(sizeof(struct bpf_storage_buffer) + map->value_size,
								   __GFP_ZERO | GFP_USER | __GFP_NOWARN);
		if (!storage->buf)
			goto enomem;
		check_and_init_map_lock(map, storage->buf->data);
	} else {
		// Rounded up so that the rounded copy in percpu_copy stays inside each CPU's slot.
		storage->percpu_buf = __alloc_percpu_gfp(round_up(map->value_size, 8), 8, GFP_USER | __GFP_NOWARN);
		if (!storage->percpu_buf)
			goto enomem;
	}
	storage->map = map_to_storage(map);
	return storage;
enomem:
	bpf_map_uncharge_memlock(map, pages);
	kfree(storage);
	return (struct bpf_cgroup_storage *)ERR_PTR(-ENOMEM);
}

// Takes null, which is what allocation returns for an unused kind. The element has to be unlinked
// first, since the tree and list would otherwise lead to freed memory.
void bpf_cgroup_storage_free(struct bpf_cgroup_storage *storage)
{
	if (!storage)
		return;
	struct bpf_map *map = &storage->map->map;
	bpf_map_uncharge_memlock(map, storage_pages(map, cgroup_storage_type(map)));
	call_rcu(&storage->rcu, free_storage_rcu);
}

void bpf_cgroup_storage_link(struct bpf_cgroup_storage *storage, struct cgroup *cgroup, enum bpf_attach_type type)
{
	// The key is set before insertion because the tree is ordered by it; once the lock drops,
	// lookups by key can find the element.
	storage->key.attach_type = type;
	storage->key.cgroup_inode_id = cgroup_ino(cgroup);
	struct bpf_cgroup_storage_map *map = storage->map;
	storage_guard g(map);
	WARN_ON(insert(map, storage));
	list_add(&storage->list, &map->list);
}

void bpf_cgroup_storage_unlink(struct bpf_cgroup_storage *storage)
{
	struct bpf_cgroup_storage_map *map = storage->map;
	storage_guard g(map);
	rb_erase(&storage->node, &map->root);
	list_del(&storage->list);
}

int bpf_percpu_cgroup_storage_copy(struct bpf_map *map, void *key, void *value)
{
	return percpu_copy(map, key, value, true);
}

int bpf_percpu_cgroup_storage_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	// BPF_NOEXIST is refused, as elements are made by attachments and not by writes.
	if (map_flags != BPF_ANY && map_flags != BPF_EXIST)
		return -EINVAL;
	return percpu_copy(map, key, value, false);
}

const struct bpf_map_ops cgroup_storage_map_ops = {
	.map_alloc = cgroup_storage_map_alloc,
	.map_free = cgroup_storage_map_free,
	.map_get_next_key = cgroup_storage_get_next_key,
	.map_lookup_elem = cgroup_storage_lookup_elem,
	.map_update_elem = cgroup_storage_update_elem,
	.map_delete_elem = cgroup_storage_delete_elem,
	.map_seq_show_elem = cgroup_storage_seq_show_elem,
	.map_check_btf = cgroup_storage_check_btf,
};

// The storage of the running program's attachment, for the map's kind.
u64 bpf_get_local_storage(u64 r1, u64 flags, u64, u64, u64)
{
	auto *map = (struct bpf_map *)(unsigned long)r1;
	enum bpf_cgroup_storage_type stype = cgroup_storage_type(map);
	// This CPU's slot must be set for the attachment before the program runs; no key is looked up
	// and no lock is taken.
	struct bpf_cgroup_storage *storage = __this_cpu_read(bpf_cgroup_storage[stype]);
	void *ptr;
	if (stype == BPF_CGROUP_STORAGE_SHARED)
		ptr = &READ_ONCE(storage->buf)->data[0];
	else
		ptr = this_cpu_ptr(storage->percpu_buf);
	return (u64)(unsigned long)ptr;
}

// The return type is the non-null kind, so a program may use the pointer without testing it.
const struct bpf_func_proto bpf_get_local_storage_proto = {
	.func = bpf_get_local_storage,
	.pkt_access = false,
	.ret_type = RET_PTR_TO_MAP_VALUE,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_DONTCARE,
	.arg4_type = ARG_DONTCARE,
	.arg5_type = ARG_DONTCARE,
};
