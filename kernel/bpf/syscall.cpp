// The bpf system call: the command record and its tail rules, the dispatcher, and map objects
// (their references, ids, locked-memory charge, "bpf-map" files and element commands).
#include <asm/page.h>
#include <ombri/anon_inodes.h>
#include <ombri/ctype.h>
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/idr.h>
#include <ombri/kernel.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/resource.h>

#include "syscall_internal.h"

// Carries out the map commands of the bpf system call and hands the other commands to their
// handlers. The entry point copies the caller's record into a zeroed kernel copy, asks the
// security hook and switches on the command; a map handler then refuses set bytes past its last
// field. Creation builds a map, publishes it under an id and gives it a file. Element commands
// borrow the map through that file, copy keys and values, and call the map type's operations. A
// map lives by refcnt, with usercnt for user-space holders; the last refcnt drop removes the id
// and defers the freeing.
int sysctl_unprivileged_bpf_disabled;
DEFINE_PER_CPU(int, bpf_prog_active);

namespace bpf_sys {

// Holds no reference on its maps, so whoever finds one here must raise its refcnt before releasing
// map_idr_lock.
DEFINE_IDR(map_idr);
DEFINE_SPINLOCK(map_idr_lock);

// True if a byte at offset from or later is set. A handler passes the end of its last field, so a
// field it does not know gives an error instead of being ignored. map_delete_elem passes 16, which
// means bytes 16 to 111 must be zero.
bool attr_tail_set(const union bpf_attr *attr, u32 from)
{
	const u8 *p = (const u8 *)attr;
	for (u32 i = from; i < sizeof(union bpf_attr); i++)
		if (p[i])
			return true;
	return false;
}

// Zeroes dst first, so the bytes after the name are NUL. An empty name is accepted. On an error
// dst may hold part of the name.
int obj_name_cpy(char *dst, const char *src)
{
	const char *end = src + BPF_OBJ_NAME_LEN;
	memset(dst, 0, BPF_OBJ_NAME_LEN);
	while (src < end && *src) {
		if (!isalnum((unsigned char)*src) && *src != '_' && *src != '.')
			return -EINVAL;
		*dst++ = *src++;
	}
	// No NUL was found in BPF_OBJ_NAME_LEN bytes, so dst is full and unterminated. The longest
	// accepted name is one byte shorter than the array.
	if (src == end)
		return -EINVAL;
	return 0;
}

} // namespace bpf_sys

using namespace bpf_sys;

namespace {

constexpr u32 kAttrSize = sizeof(union bpf_attr);
// The handlers pass tail offsets as plain numbers, so the build must stop if the layout moves.
// btf_value_type_id is four bytes at 56, which puts map_create's tail at 60; flags is eight bytes
// at 24, which puts the lookup and update tail at 32.
static_assert(sizeof(union bpf_attr) == 112, "bpf_attr is 112 bytes");
static_assert(__builtin_offsetof(union bpf_attr, btf_value_type_id) == 56, "bpf_attr layout");
static_assert(__builtin_offsetof(union bpf_attr, map_ifindex) == 44, "bpf_attr layout");
static_assert(__builtin_offsetof(union bpf_attr, flags) == 24, "bpf_attr layout");
static_assert(__builtin_offsetof(union bpf_attr, line_info_cnt) == 104, "bpf_attr layout");

} // namespace

// Accepts a user record larger than the kernel's if the extra bytes are zero. With expected 112
// and actual 120, bytes 112 to 119 are checked, and one set byte gives -E2BIG. A shorter record
// passes, so the caller must still copy only the smaller of the two sizes.
int bpf_check_uarg_tail_zero(void __user *uaddr, size_t expected_size, size_t actual_size)
{
	// Bounds the scan below, whose length comes from user space.
	if (actual_size > PAGE_SIZE)
		return -E2BIG;
	if (!access_ok(uaddr, actual_size))
		return -EFAULT;
	if (actual_size <= expected_size)
		return 0;
	int res = check_zeroed_user((const char __user *)uaddr + expected_size, actual_size - expected_size);
	if (res < 0)
		return res;
	// check_zeroed_user gives 1 when all bytes are zero, 0 when one is set, and a negative error
	// when the read faults.
	return res ? 0 : -E2BIG;
}

void *bpf_map_area_alloc(u64 size, int numa_node)
{
	// A wrapped size computation ends up as all-ones; no allocator gets asked for it.
	if (size >= ~0UL || size >= (u64)ULONG_MAX)
		return nullptr;
	// Small areas try the slab first, without hard retries or a warning, because vzalloc_node is
	// there as a fallback. Both ways return zeroed memory, and the kvfree in bpf_map_area_free
	// takes either kind.
	if (size <= 32768) {
		void *area = kmalloc_node((size_t)size, GFP_USER | __GFP_NORETRY | __GFP_NOWARN | __GFP_ZERO, numa_node);
		if (area)
			return area;
	}
	return vzalloc_node((unsigned long)size, numa_node);
}

void bpf_map_area_free(void *area) { kvfree(area); }

// Fits the map_check_btf operation: a map type that uses it cannot be created with BTF ids,
// because map_check_type_info passes this error on.
int map_check_no_btf(const struct bpf_map *, const struct btf *, const struct btf_type *, const struct btf_type *)
{
	return -ENOTSUPP;
}

// Programs may be limited to reading or to writing; both limits together would leave no access, so
// that pair alone is refused.
bool bpf_map_flags_access_ok(u32 access_flags)
{
	return (access_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) != (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG);
}

void bpf_map_init_from_attr(struct bpf_map *map, union bpf_attr *attr)
{
	map->map_type = attr->map_type;
	map->key_size = attr->key_size;
	map->value_size = attr->value_size;
	map->max_entries = attr->max_entries;
	// These two flags describe the file that map_create opens, not the map, so they are not kept.
	// Another file on the same map may have a different mode.
	map->map_flags = attr->map_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY);
	map->numa_node = bpf_map_attr_numa_node(attr);
}

namespace {

// Adds first and takes back on failure, so two tasks charging at once cannot both pass on the same
// old total. With a limit of 16 pages and 10 in use, 8 more make 18 and are undone with -EPERM,
// while 6 more make 16 and pass.
int charge_memlock(struct user_struct *user, u32 pages)
{
	unsigned long limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	if ((unsigned long)atomic_long_add_return(pages, &user->locked_vm) > limit) {
		atomic_long_sub(pages, &user->locked_vm);
		return -EPERM;
	}
	return 0;
}

void uncharge_memlock(struct user_struct *user, u32 pages) { atomic_long_sub(pages, &user->locked_vm); }

} // namespace

// On success mem owns the charge and a reference to the current user, both given back by
// bpf_map_charge_finish. On an error mem is left untouched. Sizes round up to whole pages: with
// 4096-byte pages, 5000 bytes cost 2.
int bpf_map_charge_init(struct bpf_map_memory *mem, u64 size)
{
	// Keeps the rounded size below 4 GiB, so that rounding cannot wrap and the page count fits in
	// a u32.
	if (size >= 0xffffffffULL - PAGE_SIZE)
		return -E2BIG;
	u32 pages = (u32)(round_up(size, PAGE_SIZE) >> PAGE_SHIFT);
	struct user_struct *user = get_uid(current_user());
	int ret = charge_memlock(user, pages);
	if (ret) {
		free_uid(user);
		return ret;
	}
	mem->pages = pages;
	mem->user = user;
	return 0;
}

// Gives back the pages before the user reference, since the count lives in the user. Clearing the
// record makes a second call, or a call on a record that was moved from, do nothing.
void bpf_map_charge_finish(struct bpf_map_memory *mem)
{
	if (!mem->user)
		return;
	uncharge_memlock(mem->user, mem->pages);
	free_uid(mem->user);
	mem->user = nullptr;
	mem->pages = 0;
}

// The source is emptied so that a single record is left to release the charge and the user
// reference.
void bpf_map_charge_move(struct bpf_map_memory *dst, struct bpf_map_memory *src)
{
	*dst = *src;
	*src = {};
}

// Charges the user recorded in the map, who need not be the current one, though the limit compared
// is the calling task's. The page total grows only on success, so bpf_map_charge_finish later
// returns exactly what was taken.
int bpf_map_charge_memlock(struct bpf_map *map, u32 pages)
{
	int ret = charge_memlock(map->memory.user, pages);
	if (ret)
		return ret;
	map->memory.pages += pages;
	return 0;
}

// pages must not exceed what the map has charged. The map's own total shrinks too, or
// bpf_map_charge_finish would return the same pages twice.
void bpf_map_uncharge_memlock(struct bpf_map *map, u32 pages)
{
	uncharge_memlock(map->memory.user, pages);
	map->memory.pages -= pages;
}

namespace {

int bpf_map_alloc_id(struct bpf_map *map)
{
	// Preloading may sleep, so it comes before the spinlock. Under the lock the allocation has to
	// be GFP_ATOMIC and can draw on the preloaded memory.
	idr_preload(GFP_KERNEL);
	spin_lock_bh(&map_idr_lock);
	// Ids start at 1 because a map->id of 0 means that the map has none. The end value 0 sets no
	// limit of its own, and cyclic allocation puts off the reuse of an id just freed.
	int id = idr_alloc_cyclic(&map_idr, map, 1, 0, GFP_ATOMIC);
	if (id > 0)
		map->id = (u32)id;
	spin_unlock_bh(&map_idr_lock);
	idr_preload_end();
	if (WARN_ON_ONCE(!id))
		return -ENOSPC;
	return id > 0 ? 0 : id;
}

void bpf_map_free_id(struct bpf_map *map, bool do_idr_lock)
{
	// A map that never got an id (creation failed early) has nothing to remove.
	if (!map->id)
		return;
	// The caller that already holds the lock (a failed increment under it) says so.
	unsigned long flags = 0;
	if (do_idr_lock)
		spin_lock_irqsave(&map_idr_lock, flags);
	idr_remove(&map_idr, map->id);
	// With the id back at 0, a repeated call returns early and cannot remove another map's entry.
	map->id = 0;
	if (do_idr_lock)
		spin_unlock_irqrestore(&map_idr_lock, flags);
}

// Runs from the work queue in process context, so map_free may sleep even when the last reference
// was dropped where sleeping is not allowed.
void bpf_map_free_work(struct work_struct *work)
{
	struct bpf_map *map = container_of(work, struct bpf_map, work);
	struct bpf_map_memory mem;
	// The charge leaves the map first, because the map cannot be read once map_free has run. It is
	// returned after the freeing, so the user's total does not fall while the memory is still in
	// use.
	bpf_map_charge_move(&mem, &map->memory);
	security_bpf_map_free(map);
	map->ops->map_free(map);
	bpf_map_charge_finish(&mem);
}

void bpf_map_drop_ref(struct bpf_map *map, bool do_idr_lock)
{
	// Only the caller that takes refcnt from 1 to 0 tears the map down, so these steps run once.
	if (atomic_dec_and_test(&map->refcnt)) {
		// The id goes at once, so that no lookup by id finds a dying map.
		bpf_map_free_id(map, do_idr_lock);
		btf_put(map->btf);
		INIT_WORK(&map->work, bpf_map_free_work);
		schedule_work(&map->work);
	}
}

// Frees a map that never reached user space: no id lookup could have found it.
void bpf_map_free_direct(struct bpf_map *map)
{
	// Works in place, without the work item, the id or the security hook. map_create calls
	// security_bpf_map_free itself when that hook's allocation had succeeded.
	struct bpf_map_memory mem;
	btf_put(map->btf);
	map->btf = nullptr;
	bpf_map_charge_move(&mem, &map->memory);
	map->ops->map_free(map);
	bpf_map_charge_finish(&mem);
}

} // namespace

// May take map_idr_lock, so it must not be called with that lock held.
void bpf_map_put(struct bpf_map *map) { bpf_map_drop_ref(map, true); }

// Drops a user reference and the refcnt that goes with it. The type's map_release_uref runs when
// the last user holder leaves, before refcnt is dropped, so the map still exists during the call
// even if nobody else holds it.
void bpf_map_put_with_uref(struct bpf_map *map)
{
	if (atomic_dec_and_test(&map->usercnt)) {
		if (map->ops->map_release_uref)
			map->ops->map_release_uref(map);
	}
	bpf_map_put(map);
}

// The caller must already hold a reference, as refcnt is raised without a test for zero. Past
// BPF_MAX_REFCNT the step is undone and an error pointer returned, so the result must be checked
// before use.
struct bpf_map *bpf_map_inc(struct bpf_map *map, bool uref)
{
	if (atomic_inc_return(&map->refcnt) > BPF_MAX_REFCNT) {
		atomic_dec(&map->refcnt);
		return (struct bpf_map *)ERR_PTR(-EBUSY);
	}
	if (uref)
		atomic_inc(&map->usercnt);
	return map;
}

namespace {

// For a map whose refcnt may already be zero, such as one found by id. The loop raises only a
// nonzero count and tries again if another CPU changed it between the read and the exchange. The
// caller must hold map_idr_lock: a dying map gives up its id under that lock before it is freed,
// so a map found there stays valid meanwhile.
struct bpf_map *bpf_map_inc_unless_zero(struct bpf_map *map, bool uref)
{
	int refold = atomic_read(&map->refcnt);
	while (refold && atomic_cmpxchg(&map->refcnt, refold, refold + 1) != refold)
		refold = atomic_read(&map->refcnt);
	// refold is the count before the increment, so reaching the limit here means that the new
	// count is one past it and has to be dropped again.
	if (refold >= BPF_MAX_REFCNT) {
		// Called under the id lock: the put must not take it again.
		bpf_map_drop_ref(map, false);
		return (struct bpf_map *)ERR_PTR(-EBUSY);
	}
	if (!refold)
		return (struct bpf_map *)ERR_PTR(-ENOENT);
	if (uref)
		atomic_inc(&map->usercnt);
	return map;
}

} // namespace

// For callers that do not hold map_idr_lock; taking it twice would deadlock.
struct bpf_map *bpf_map_inc_not_zero(struct bpf_map *map, bool uref)
{
	spin_lock_bh(&map_idr_lock);
	map = bpf_map_inc_unless_zero(map, uref);
	spin_unlock_bh(&map_idr_lock);
	return map;
}

namespace {

// A map file owns one refcnt and one usercnt, handed over when bpf_map_new_fd succeeded. The
// type's own release hook runs before they are dropped, while the map is sure to exist.
int bpf_map_release(struct inode *, struct file *filp)
{
	auto *map = (struct bpf_map *)filp->private_data;
	if (map->ops->map_release)
		map->ops->map_release(map, filp);
	bpf_map_put_with_uref(map);
	return 0;
}

// A map file offers no byte stream, so read and write fail; its contents go through the element
// commands.
ssize_t bpf_dummy_read(struct file *, char __user *, size_t, loff_t *) { return -EINVAL; }
ssize_t bpf_dummy_write(struct file *, const char __user *, size_t, loff_t *) { return -EINVAL; }

void bpf_map_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const auto *map = (const struct bpf_map *)filp->private_data;
	u32 owner_prog_type = 0;
	u32 owner_jited = 0;
	// container_of gives a valid pointer only when the map is embedded in a struct bpf_array, so
	// the owner fields are read for program arrays alone. Their lines are left out while
	// owner_prog_type is zero.
	if (map->map_type == BPF_MAP_TYPE_PROG_ARRAY) {
		const auto *array = container_of(map, struct bpf_array, map);
		owner_prog_type = array->owner_prog_type;
		owner_jited = array->owner_jited;
	}
	seq_printf(m,
		   "map_type:\t%u\nkey_size:\t%u\nvalue_size:\t%u\nmax_entries:\t%u\nmap_flags:\t%#x\n"
		   "memlock:\t%llu\nmap_id:\t%u\nfrozen:\t%u\n",
		   map->map_type, map->key_size, map->value_size, map->max_entries, map->map_flags,
		   (unsigned long long)map->memory.pages * PAGE_SIZE, map->id, (u32)READ_ONCE(map->frozen));
	if (owner_prog_type) {
		seq_printf(m, "owner_prog_type:\t%u\n", owner_prog_type);
		seq_printf(m, "owner_jited:\t%u\n", owner_jited);
	}
}

} // namespace

const struct file_operations bpf_map_fops = {
	.read = bpf_dummy_read,
	.write = bpf_dummy_write,
	.release = bpf_map_release,
	.show_fdinfo = bpf_map_show_fdinfo,
};

// Neither flag means read and write; both together are an error. Other bits are ignored, which
// lets map_create pass its whole map_flags.
int bpf_get_file_flag(int flags)
{
	if ((flags & BPF_F_RDONLY) && (flags & BPF_F_WRONLY))
		return -EINVAL;
	if (flags & BPF_F_RDONLY)
		return O_RDONLY;
	if (flags & BPF_F_WRONLY)
		return O_WRONLY;
	return O_RDWR;
}

// On success the new file takes over the caller's refcnt and usercnt. On failure they stay with
// the caller, who must put them, as map_create and map_fd_by_id do. flags is an O_ access mode,
// not a BPF_F_ flag.
int bpf_map_new_fd(struct bpf_map *map, int flags)
{
	int ret = security_bpf_map(map, OPEN_FMODE(flags));
	if (ret < 0)
		return ret;
	return anon_inode_getfd("bpf-map", &bpf_map_fops, map, flags | O_CLOEXEC);
}

// On an error the file reference is already dropped, so the caller must not call fdput; on success
// it must. The returned map is borrowed from the file and needs bpf_map_inc to outlive the fdput.
// Comparing f_op proves that private_data is a map.
struct bpf_map *__bpf_map_get(struct fd f)
{
	if (!f.file)
		return (struct bpf_map *)ERR_PTR(-EBADF);
	if (f.file->f_op != &bpf_map_fops) {
		fdput(f);
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	}
	return (struct bpf_map *)f.file->private_data;
}

struct bpf_map *bpf_map_get_with_uref(u32 ufd)
{
	struct fd f = fdget(ufd);
	struct bpf_map *map = __bpf_map_get(f);
	if (IS_ERR(map))
		return map;
	// The map's own references are taken before fdput, because a close in another thread could
	// otherwise drop the last one in between. A failed increment also goes through fdput and
	// returns its error.
	map = bpf_map_inc(map, true);
	fdput(f);
	return map;
}

namespace {

const struct bpf_map_ops *map_ops_of(u32 type)
{
	// The type number comes from user space, so it is bounded before it is used as an index. An
	// empty table slot also yields null, and find_and_alloc_map answers both with -EINVAL.
	if (type >= ARRAY_SIZE(bpf_map_type_table))
		return nullptr;
	return bpf_map_type_table[type];
}

// The key and value types must be exactly as large as the map's key and value; the value's
// spin lock, if it has one, is found here, and the map type has the last word.
int map_check_type_info(struct bpf_map *map, const struct btf *btf, u32 btf_key_id, u32 btf_value_id)
{
	const struct btf_type *key_type, *value_type;
	u32 key_size, value_size;
	if (btf_key_id) {
		key_type = btf_type_id_size(btf, &btf_key_id, &key_size);
		if (!key_type || key_size != map->key_size)
			return -EINVAL;
	} else {
		// Without a key id, type 0 (void) stands in for the key. That is allowed only if the map
		// type has a map_check_btf to judge it.
		key_type = btf_type_by_id(btf, 0);
		if (!map->ops->map_check_btf)
			return -EINVAL;
	}
	value_type = btf_type_id_size(btf, &btf_value_id, &value_size);
	if (!value_type || value_size != map->value_size)
		return -EINVAL;
	// A negative result means that the value has no usable lock, and map_value_has_spin_lock tests
	// for that.
	map->spin_lock_off = btf_find_spin_lock(btf, value_type);
	if (map_value_has_spin_lock(map)) {
		// Taking the lock writes to the value, which programs may not do in a map that is
		// read-only to them.
		if (map->map_flags & BPF_F_RDONLY_PROG)
			return -EACCES;
		if (map->map_type != BPF_MAP_TYPE_HASH && map->map_type != BPF_MAP_TYPE_ARRAY &&
		    map->map_type != BPF_MAP_TYPE_CGROUP_STORAGE && map->map_type != BPF_MAP_TYPE_SK_STORAGE)
			return -ENOTSUPP;
		// The whole lock must lie inside the value: for a 4-byte lock in an 8-byte value, offset 4
		// passes and 5 does not.
		if ((u32)map->spin_lock_off + sizeof(struct bpf_spin_lock) > map->value_size) {
			WARN_ONCE(1, "verifier bug spin_lock_off %d value_size %d\n", map->spin_lock_off,
				  map->value_size);
			return -EFAULT;
		}
	}
	if (map->ops->map_check_btf)
		return map->ops->map_check_btf(map, btf, key_type, value_type);
	return 0;
}

struct bpf_map *find_and_alloc_map(union bpf_attr *attr)
{
	const struct bpf_map_ops *ops = map_ops_of(attr->map_type);
	if (!ops)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	// Lets the type reject bad attributes before any memory is allocated.
	if (ops->map_alloc_check) {
		int err = ops->map_alloc_check(attr);
		if (err)
			return (struct bpf_map *)ERR_PTR(err);
	}
	// No network interface can own an offloaded map here.
	if (attr->map_ifindex)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	struct bpf_map *map = ops->map_alloc(attr);
	if (IS_ERR(map))
		return map;
	// Must be set before returning, since the error paths in map_create free the map through
	// map->ops.
	map->ops = ops;
	map->map_type = attr->map_type;
	return map;
}

// Builds the map in stages and undoes only those completed. Until the id exists a failure frees
// the map directly; afterwards other tasks may hold it, so it can only be put. Returns the new
// descriptor or a negative error.
int map_create(union bpf_attr *attr)
{
	int numa_node = bpf_map_attr_numa_node(attr);
	if (attr_tail_set(attr, 60))
		return -EINVAL;
	int f_flags = bpf_get_file_flag((int)attr->map_flags);
	if (f_flags < 0)
		return f_flags;
	// Accepts node 0 or -1, which states no preference.
	if (numa_node != -1 && numa_node != 0)
		return -EINVAL;

	struct bpf_map *map = find_and_alloc_map(attr);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);

	int err = obj_name_cpy(map->name, attr->map_name);
	if (err)
		goto free_map;

	// These two references are meant for the file opened at the end. They must be set before the
	// id is published, since a lookup by id treats a zero refcnt as a dying map.
	atomic_set(&map->refcnt, 1);
	atomic_set(&map->usercnt, 1);

	if (attr->btf_key_type_id || attr->btf_value_type_id) {
		// A key type alone is refused, while a value type alone goes on to map_check_type_info.
		if (!attr->btf_value_type_id) {
			err = -EINVAL;
			goto free_map;
		}
		struct btf *btf = btf_get_by_fd((int)attr->btf_fd);
		if (IS_ERR(btf)) {
			err = (int)PTR_ERR(btf);
			goto free_map;
		}
		err = map_check_type_info(map, btf, attr->btf_key_type_id, attr->btf_value_type_id);
		if (err) {
			// The map does not own this reference until map->btf is set, so bpf_map_free_direct
			// would not drop it.
			btf_put(btf);
			goto free_map;
		}
		map->btf = btf;
		map->btf_key_type_id = attr->btf_key_type_id;
		map->btf_value_type_id = attr->btf_value_type_id;
	} else {
		// Zero would be a valid lock offset, so a map without type information needs a negative
		// value to count as having no lock.
		map->spin_lock_off = -EINVAL;
	}

	err = security_bpf_map_alloc(map);
	if (err)
		goto free_map;
	err = bpf_map_alloc_id(map);
	if (err)
		goto free_map_sec;

	err = bpf_map_new_fd(map, f_flags);
	if (err < 0) {
		// The map may already be found by its id: it goes through the reference path.
		bpf_map_put_with_uref(map);
		return err;
	}
	return err;

free_map_sec:
	security_bpf_map_free(map);
free_map:
	bpf_map_free_direct(map);
	return err;
}

bool map_is_percpu(u32 type)
{
	return type == BPF_MAP_TYPE_PERCPU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH ||
	       type == BPF_MAP_TYPE_PERCPU_ARRAY || type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE;
}

bool map_is_fd_array(u32 type)
{
	return type == BPF_MAP_TYPE_PROG_ARRAY || type == BPF_MAP_TYPE_PERF_EVENT_ARRAY ||
	       type == BPF_MAP_TYPE_CGROUP_ARRAY || type == BPF_MAP_TYPE_ARRAY_OF_MAPS;
}

bool map_is_fd_map(u32 type) { return map_is_fd_array(type) || type == BPF_MAP_TYPE_HASH_OF_MAPS; }

bool map_is_queue_stack(u32 type) { return type == BPF_MAP_TYPE_QUEUE || type == BPF_MAP_TYPE_STACK; }

bool map_is_map_in_map(u32 type) { return type == BPF_MAP_TYPE_ARRAY_OF_MAPS || type == BPF_MAP_TYPE_HASH_OF_MAPS; }

// Size of the buffer for one element. A per-CPU value is padded to 8 bytes and repeated for each
// possible CPU: 12 bytes on 4 CPUs take 16 * 4 = 64. Looking up a map of descriptors yields a u32
// whatever the stored value size is.
u32 bpf_map_value_size(const struct bpf_map *map, bool for_lookup)
{
	if (map_is_percpu(map->map_type))
		return round_up(map->value_size, 8U) * num_possible_cpus();
	if (for_lookup && map_is_fd_map(map->map_type))
		return sizeof(u32);
	return map->value_size;
}

// For a map with no key the user pointer must be null, and a null result then means "no key"
// rather than failure, so callers test with IS_ERR. Otherwise the caller owns the copy and frees
// it.
void *map_key_copy(const struct bpf_map *map, void __user *ukey)
{
	if (map->key_size)
		return memdup_user(ukey, map->key_size);
	if (ukey)
		return ERR_PTR(-EINVAL);
	return nullptr;
}

// The map and its file for an element command, with the access mode checked.
struct map_ref {
	struct fd f;
	struct bpf_map *map;
};

// On success r holds the file, which keeps the map alive until the caller's fdput; on an error
// nothing is held. write adds the frozen test, so a frozen map refuses changes even through a file
// opened for writing.
int map_ref_get(u32 ufd, fmode_t need, bool write, struct map_ref *r)
{
	r->f = fdget(ufd);
	r->map = __bpf_map_get(r->f);
	if (IS_ERR(r->map))
		return (int)PTR_ERR(r->map);
	if (((need & FMODE_READ) && !(r->f.file->f_mode & FMODE_READ)) ||
	    ((need & FMODE_WRITE) && !(r->f.file->f_mode & FMODE_WRITE)) || (write && READ_ONCE(r->map->frozen))) {
		fdput(r->f);
		return -EPERM;
	}
	return 0;
}

// Element operations run as programs would see them: with no tracing program inside.
struct prog_active_guard {
	// Preemption goes off before the count is raised and comes back after it is lowered, so both
	// steps touch the same CPU's counter. Code in this scope must not sleep, which is why user
	// copies and synchronize_rcu stay outside it.
	prog_active_guard()
	{
		preempt_disable();
		__this_cpu_inc(bpf_prog_active);
	}
	~prog_active_guard()
	{
		__this_cpu_dec(bpf_prog_active);
		preempt_enable();
	}
};

// The element commands' buffers: the lock flag checked against the value, the key copied
// in and room for the value (a lookup's room covers every CPU's copy). On an error nothing
// is left allocated.
int map_elem_buffers(struct bpf_map *map, const union bpf_attr *attr, bool lookup, void **key, void **value,
		     u32 *value_size)
{
	if ((attr->flags & BPF_F_LOCK) && !map_value_has_spin_lock(map))
		return -EINVAL;
	void *k = map_key_copy(map, u64_to_uptr(attr->key));
	if (IS_ERR(k))
		return (int)PTR_ERR(k);
	*value_size = bpf_map_value_size(map, lookup);
	// The size follows from how the map was created and may be large, so a failed allocation gives
	// -ENOMEM without a warning.
	void *v = kmalloc(*value_size, GFP_USER | __GFP_NOWARN);
	if (!v) {
		kfree(k);
		return -ENOMEM;
	}
	*key = k;
	*value = v;
	return 0;
}

// Copies the value in two steps: from the map to a kernel buffer under the guard, then to user
// space once the guard is gone, because copy_to_user may sleep. The map type selects the routine
// for the first step.
int map_lookup_elem(union bpf_attr *attr)
{
	if (attr_tail_set(attr, 32))
		return -EINVAL;
	if (attr->flags & ~BPF_F_LOCK)
		return -EINVAL;
	struct map_ref r;
	int err = map_ref_get(attr->map_fd, FMODE_READ, false, &r);
	if (err)
		return err;
	struct bpf_map *map = r.map;
	// Both start as null, so the shared exit can free them whichever step failed.
	void *key = nullptr, *value = nullptr;
	u32 value_size = 0;
	err = map_elem_buffers(map, attr, true, &key, &value, &value_size);
	if (err)
		goto out;
	{
		prog_active_guard g;
		if (map->map_type == BPF_MAP_TYPE_PERCPU_HASH || map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH) {
			err = bpf_percpu_hash_copy(map, key, value);
		} else if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
			err = bpf_percpu_array_copy(map, key, value);
		} else if (map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE) {
			err = bpf_percpu_cgroup_storage_copy(map, key, value);
		} else if (map->map_type == BPF_MAP_TYPE_STACK_TRACE) {
			err = bpf_stackmap_copy(map, key, value);
		} else if (map_is_fd_array(map->map_type)) {
			err = bpf_fd_array_map_lookup_elem(map, key, (u32 *)value);
		} else if (map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS) {
			err = bpf_fd_htab_map_lookup_elem(map, key, (u32 *)value);
		} else if (map_is_queue_stack(map->map_type)) {
			// Queues and stacks have no key: this reads the next element and leaves it in place,
			// unlike the pop in map_lookup_and_delete_elem.
			err = map->ops->map_peek_elem(map, value);
		} else {
			// The read lock must span both the lookup and the copy, as ptr points into the map and
			// its element could be freed once the lock is released. A type may supply a separate
			// lookup for system calls, which is then preferred.
			rcu_read_lock();
			void *ptr = map->ops->map_lookup_elem_sys_only ? map->ops->map_lookup_elem_sys_only(map, key)
								       : map->ops->map_lookup_elem(map, key);
			if (IS_ERR(ptr)) {
				err = (int)PTR_ERR(ptr);
			} else if (!ptr) {
				err = -ENOENT;
			} else {
				err = 0;
				if (attr->flags & BPF_F_LOCK)
					copy_map_value_locked(map, value, ptr, true);
				else
					copy_map_value(map, value, ptr);
				// The lock word of a copy means nothing to its reader.
				check_and_init_map_lock(map, value);
			}
			rcu_read_unlock();
		}
	}
	if (err)
		goto out;
	if (copy_to_user(u64_to_uptr(attr->value), value, value_size))
		err = -EFAULT;
out:
	kfree(value);
	kfree(key);
	fdput(r.f);
	return err;
}

int map_update_elem(union bpf_attr *attr)
{
	if (attr_tail_set(attr, 32))
		return -EINVAL;
	struct map_ref r;
	int err = map_ref_get(attr->map_fd, FMODE_WRITE, true, &r);
	if (err)
		return err;
	struct bpf_map *map = r.map;
	void *key = nullptr, *value = nullptr;
	u32 value_size = 0;
	err = map_elem_buffers(map, attr, false, &key, &value, &value_size);
	if (err)
		goto out;
	// Done before the guard, since reading user memory may sleep.
	if (copy_from_user(value, u64_to_uptr(attr->value), value_size)) {
		err = -EFAULT;
		goto out;
	}
	{
		prog_active_guard g;
		if (map->map_type == BPF_MAP_TYPE_PERCPU_HASH || map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH) {
			err = bpf_percpu_hash_update(map, key, value, attr->flags);
		} else if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY) {
			err = bpf_percpu_array_update(map, key, value, attr->flags);
		} else if (map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE) {
			err = bpf_percpu_cgroup_storage_update(map, key, value, attr->flags);
		} else if (map_is_fd_array(map->map_type)) {
			rcu_read_lock();
			err = bpf_fd_array_map_update_elem(map, r.f.file, key, value, attr->flags);
			rcu_read_unlock();
		} else if (map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS) {
			rcu_read_lock();
			err = bpf_fd_htab_map_update_elem(map, r.f.file, key, value, attr->flags);
			rcu_read_unlock();
		} else if (map_is_queue_stack(map->map_type)) {
			err = map->ops->map_push_elem(map, value, attr->flags);
		} else {
			rcu_read_lock();
			err = map->ops->map_update_elem(map, key, value, attr->flags);
			rcu_read_unlock();
		}
	}
	// A program still running may use the inner map this update replaced.
	if (!err && map_is_map_in_map(map->map_type))
		synchronize_rcu();
out:
	kfree(value);
	kfree(key);
	fdput(r.f);
	return err;
}

int map_delete_elem(union bpf_attr *attr)
{
	if (attr_tail_set(attr, 16))
		return -EINVAL;
	struct map_ref r;
	int err = map_ref_get(attr->map_fd, FMODE_WRITE, true, &r);
	if (err)
		return err;
	struct bpf_map *map = r.map;
	void *key = map_key_copy(map, u64_to_uptr(attr->key));
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		fdput(r.f);
		return err;
	}
	{
		prog_active_guard g;
		rcu_read_lock();
		err = map->ops->map_delete_elem ? map->ops->map_delete_elem(map, key) : -ENOTSUPP;
		rcu_read_unlock();
	}
	// Programs may still be using the inner map just removed, so wait for them before reporting
	// success. The wait sleeps and therefore comes after the guard.
	if (!err && map_is_map_in_map(map->map_type))
		synchronize_rcu();
	kfree(key);
	fdput(r.f);
	return err;
}

// Walks a map one key per call. A null user key is passed on as null to ask for the first key;
// after that the caller passes the key it got last.
int map_get_next_key(union bpf_attr *attr)
{
	if (attr_tail_set(attr, 24))
		return -EINVAL;
	struct map_ref r;
	int err = map_ref_get(attr->map_fd, FMODE_READ, false, &r);
	if (err)
		return err;
	struct bpf_map *map = r.map;
	void *key = nullptr, *next_key = nullptr;
	if (attr->key) {
		key = map_key_copy(map, u64_to_uptr(attr->key));
		if (IS_ERR(key)) {
			err = (int)PTR_ERR(key);
			// An error pointer must not reach the kfree at the shared exit.
			key = nullptr;
			goto out;
		}
	}
	// With a key size of zero this still asks for one byte, so next_key is a real allocation.
	next_key = kmalloc(map->key_size ? map->key_size : 1, GFP_USER);
	if (!next_key) {
		err = -ENOMEM;
		goto out;
	}
	if (!map->ops->map_get_next_key) {
		err = -ENOTSUPP;
		goto out;
	}
	rcu_read_lock();
	err = map->ops->map_get_next_key(map, key, next_key);
	rcu_read_unlock();
	if (err)
		goto out;
	if (copy_to_user(u64_to_uptr(attr->next_key), next_key, map->key_size))
		err = -EFAULT;
out:
	kfree(next_key);
	kfree(key);
	fdput(r.f);
	return err;
}

int map_lookup_and_delete_elem(union bpf_attr *attr)
{
	if (attr_tail_set(attr, 24))
		return -EINVAL;
	struct map_ref r;
	int err = map_ref_get(attr->map_fd, FMODE_READ | FMODE_WRITE, true, &r);
	if (err)
		return err;
	struct bpf_map *map = r.map;
	void *key = nullptr, *value = nullptr;
	u32 value_size;
	// For a map with no key this only checks that the user's key pointer is null; the pop itself
	// takes no key.
	key = map_key_copy(map, u64_to_uptr(attr->key));
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		key = nullptr;
		goto out;
	}
	// Only keyless maps (queues and stacks) pop an element.
	if (!map->ops->map_pop_elem) {
		err = -ENOTSUPP;
		goto out;
	}
	value_size = map->value_size;
	value = kmalloc(value_size, GFP_USER | __GFP_NOWARN);
	if (!value) {
		err = -ENOMEM;
		goto out;
	}
	{
		prog_active_guard g;
		err = map->ops->map_pop_elem(map, value);
	}
	// The element has already left the map at this point, so a fault here returns -EFAULT without
	// putting it back.
	if (!err && copy_to_user(u64_to_uptr(attr->value), value, value_size))
		err = -EFAULT;
out:
	kfree(value);
	kfree(key);
	fdput(r.f);
	return err;
}

// Once frozen is set, map_ref_get refuses the update, delete and pop commands. Two callers may
// both pass the first test, but xchg shows the old false to just one of them and the other gets
// -EBUSY.
int map_freeze(const union bpf_attr *attr)
{
	if (attr_tail_set(attr, 4))
		return -EINVAL;
	struct fd f = fdget(attr->map_fd);
	struct bpf_map *map = __bpf_map_get(f);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	int err = 0;
	if (READ_ONCE(map->frozen))
		err = -EBUSY;
	else if (!capable(CAP_SYS_ADMIN))
		err = -EPERM;
	else if (xchg(&map->frozen, true))
		err = -EBUSY;
	fdput(f);
	return err;
}

} // namespace

namespace bpf_sys {

// Finds the lowest id above start_id and stores it in the user's record. With ids 3 and 7 in use,
// start 0 gives 3, 3 gives 7, and 7 gives -ENOENT, which ends the walk. No reference is taken, so
// the object found is only compared with null after the unlock.
int next_id(const union bpf_attr *attr, union bpf_attr __user *uattr, struct idr *idr, spinlock_t *lock)
{
	if (attr_tail_set(attr, 8))
		return -EINVAL;
	u32 start = attr->start_id;
	// Keeps start + 1 within int.
	if (start >= INT_MAX)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	int id = (int)start + 1;
	spin_lock_bh(lock);
	void *found = idr_get_next(idr, &id);
	spin_unlock_bh(lock);
	if (!found)
		return -ENOENT;
	u32 next = (u32)id;
	if (copy_to_user(&uattr->next_id, &next, sizeof(next)))
		return -EFAULT;
	return 0;
}

int map_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	return next_id(attr, uattr, &map_idr, &map_idr_lock);
}

int map_fd_by_id(const union bpf_attr *attr)
{
	if (attr_tail_set(attr, 12))
		return -EINVAL;
	u32 f_flags = attr->open_flags;
	if (f_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	int mode = bpf_get_file_flag((int)f_flags);
	if (mode < 0)
		return mode;
	// Finding the map and raising its refcnt must happen under one hold of the lock, or the map
	// could be freed in between. The references taken here pass to the new file, or are put back
	// if opening it fails.
	spin_lock_bh(&map_idr_lock);
	auto *map = (struct bpf_map *)idr_find(&map_idr, attr->map_id);
	map = map ? bpf_map_inc_unless_zero(map, true) : (struct bpf_map *)ERR_PTR(-ENOENT);
	spin_unlock_bh(&map_idr_lock);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	int fd = bpf_map_new_fd(map, mode);
	if (fd < 0)
		bpf_map_put_with_uref(map);
	return fd;
}

int map_info_fill(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct bpf_map_info info;
	// Clears the padding too, so no stale stack bytes reach user space, and leaves the BTF ids at
	// zero for a map without type information.
	memset(&info, 0, sizeof(info));
	u32 info_len = attr->info.info_len;
	void __user *uinfo = u64_to_uptr(attr->info.info);
	int err = bpf_check_uarg_tail_zero(uinfo, sizeof(info), info_len);
	if (err)
		return err;
	// A caller with a shorter struct gets its leading part, and one with a longer struct gets the
	// kernel's size. The length actually copied is written back to info_len.
	info_len = min_t(u32, sizeof(info), info_len);
	info.type = map->map_type;
	info.id = map->id;
	info.key_size = map->key_size;
	info.value_size = map->value_size;
	info.max_entries = map->max_entries;
	info.map_flags = map->map_flags;
	memcpy(info.name, map->name, sizeof(map->name));
	if (map->btf) {
		info.btf_id = btf_id(map->btf);
		info.btf_key_type_id = map->btf_key_type_id;
		info.btf_value_type_id = map->btf_value_type_id;
	}
	if (copy_to_user(uinfo, &info, info_len) || put_user(info_len, &uattr->info.info_len))
		return -EFAULT;
	return 0;
}

int obj_pin(const union bpf_attr *attr)
{
	// file_flags lies below offset 16, where the tail check does not reach, so it needs its own
	// test.
	if (attr_tail_set(attr, 16) || attr->file_flags)
		return -EINVAL;
	return bpf_obj_pin_user(attr->bpf_fd, (const char __user *)u64_to_uptr(attr->pathname));
}

int obj_get(const union bpf_attr *attr)
{
	// bpf_fd is an input of pinning only and must be zero here, while file_flags may ask for a
	// read-only or write-only file.
	if (attr_tail_set(attr, 16) || attr->bpf_fd || attr->file_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY))
		return -EINVAL;
	return bpf_obj_get_user((const char __user *)u64_to_uptr(attr->pathname), (int)attr->file_flags);
}

int btf_load(const union bpf_attr *attr)
{
	// The record is checked before the privilege, so a malformed one gets -EINVAL from any caller.
	if (attr_tail_set(attr, 28))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return btf_new_fd(attr);
}

int btf_fd_by_id(const union bpf_attr *attr)
{
	if (attr_tail_set(attr, 4))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return btf_get_fd_by_id(attr->btf_id);
}

} // namespace bpf_sys

SYSCALL_DEFINE3(bpf, int, cmd, union bpf_attr __user *, uattr, unsigned int, size)
{
	// With the sysctl set, callers without CAP_SYS_ADMIN are turned away before their record is
	// read. With it clear, the decision is left to the security hook and the handlers.
	if (sysctl_unprivileged_bpf_disabled && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	int err = bpf_check_uarg_tail_zero(uattr, kAttrSize, size);
	if (err)
		return err;
	// A shorter record leaves the remaining fields zero, which the tail checks accept. A longer
	// one is cut to 112 bytes, its extra bytes having just been found zero.
	size = min_t(u32, size, kAttrSize);
	union bpf_attr attr;
	memset(&attr, 0, sizeof(attr));
	// The handlers work on this copy, so later changes to the user's record do not affect the
	// checked fields. uattr is passed along to handlers that may need the user's record itself, as
	// next_id does to store its result.
	if (copy_from_user(&attr, uattr, size))
		return -EFAULT;
	err = security_bpf(cmd, &attr, size);
	if (err < 0)
		return err;
	switch (cmd) {
	case BPF_MAP_CREATE:
		return map_create(&attr);
	case BPF_MAP_LOOKUP_ELEM:
		return map_lookup_elem(&attr);
	case BPF_MAP_UPDATE_ELEM:
		return map_update_elem(&attr);
	case BPF_MAP_DELETE_ELEM:
		return map_delete_elem(&attr);
	case BPF_MAP_GET_NEXT_KEY:
		return map_get_next_key(&attr);
	case BPF_MAP_LOOKUP_AND_DELETE_ELEM:
		return map_lookup_and_delete_elem(&attr);
	case BPF_MAP_FREEZE:
		return map_freeze(&attr);
	case BPF_PROG_LOAD:
		return prog_load(&attr, uattr);
	case BPF_PROG_ATTACH:
		return prog_attach(&attr);
	case BPF_PROG_DETACH:
		return prog_detach(&attr);
	case BPF_PROG_TEST_RUN:
		return prog_test_run(&attr, uattr);
	case BPF_PROG_GET_NEXT_ID:
		return prog_next_id(&attr, uattr);
	case BPF_MAP_GET_NEXT_ID:
		return map_next_id(&attr, uattr);
	case BPF_PROG_GET_FD_BY_ID:
		return prog_fd_by_id(&attr);
	case BPF_MAP_GET_FD_BY_ID:
		return map_fd_by_id(&attr);
	case BPF_OBJ_GET_INFO_BY_FD:
		return obj_info(&attr, uattr);
	case BPF_PROG_QUERY:
		return prog_query(&attr, uattr);
	case BPF_RAW_TRACEPOINT_OPEN:
		return raw_tp_open(&attr);
	case BPF_TASK_FD_QUERY:
		return task_fd_query(&attr, uattr);
	case BPF_OBJ_PIN:
		return obj_pin(&attr);
	case BPF_OBJ_GET:
		return obj_get(&attr);
	case BPF_BTF_LOAD:
		return btf_load(&attr);
	case BPF_BTF_GET_FD_BY_ID:
		return btf_fd_by_id(&attr);
	case BPF_BTF_GET_NEXT_ID:
		return btf_next_id(&attr, uattr);
	default:
		return -EINVAL;
	}
}
