// Helpers every program type may call: map element access, time, processor and task identity,
// spin locks inside map values, the current cgroup's id and number parsing.
#include <ombri/bpf.h>
#include <ombri/cgroup.h>
#include <ombri/cred.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/percpu.h>
#include <ombri/pid.h>
#include <ombri/qspinlock.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

extern "C" {
// Gives every function the same shape, five 64-bit words in and one out, so pointers, keys, flags
// and negative errors all travel as u64. Map functions only unpack their arguments and dispatch
// through the map's own ops table. The lock pair passes the saved interrupt state from lock to
// unlock in a per-processor slot, which ties both calls to one processor. The two number parsers
// share a core that yields magnitude and sign, then apply their own ranges. The tables at the end
// pair each function with its argument and return kinds.
u64 bpf_map_lookup_elem(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_map_update_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64);
u64 bpf_map_delete_elem(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_map_push_elem(u64 r1, u64 r2, u64 r3, u64, u64);
u64 bpf_map_pop_elem(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_map_peek_elem(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_get_prandom_u32(u64, u64, u64, u64, u64);
u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64);
u64 bpf_get_numa_node_id(u64, u64, u64, u64, u64);
u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64);
u64 bpf_ktime_get_boot_ns(u64, u64, u64, u64, u64);
u64 bpf_get_current_pid_tgid(u64, u64, u64, u64, u64);
u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64);
u64 bpf_get_current_comm(u64 r1, u64 r2, u64, u64, u64);
u64 bpf_spin_lock(u64 r1, u64, u64, u64, u64);
u64 bpf_spin_unlock(u64 r1, u64, u64, u64, u64);
u64 bpf_get_current_cgroup_id(u64, u64, u64, u64, u64);
u64 bpf_strtol(u64 r1, u64 r2, u64 r3, u64 r4, u64);
u64 bpf_strtoul(u64 r1, u64 r2, u64 r3, u64 r4, u64);
}

namespace {

struct bpf_map *map_of(u64 r) { return (struct bpf_map *)(uintptr_t)r; }
void *ptr_of(u64 r) { return (void *)(uintptr_t)r; }
// Sign extension keeps an error readable as a signed 64-bit value: -22 becomes 0xffffffffffffffea.
u64 ret_of(long v) { return (u64)v; }

} // namespace

// The result is an address, not an error code; a null pointer from the map comes back as 0, which
// the proto announces as an "or null" return.
u64 bpf_map_lookup_elem(u64 r1, u64 r2, u64, u64, u64)
{
	return (u64)(uintptr_t)map_of(r1)->ops->map_lookup_elem(map_of(r1), ptr_of(r2));
}

u64 bpf_map_update_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	return ret_of(map_of(r1)->ops->map_update_elem(map_of(r1), ptr_of(r2), ptr_of(r3), r4));
}

u64 bpf_map_delete_elem(u64 r1, u64 r2, u64, u64, u64)
{
	return ret_of(map_of(r1)->ops->map_delete_elem(map_of(r1), ptr_of(r2)));
}

// There is no key: r2 is the value to store and r3 holds the flags, one register earlier than in
// an update.
u64 bpf_map_push_elem(u64 r1, u64 r2, u64 r3, u64, u64)
{
	return ret_of(map_of(r1)->ops->map_push_elem(map_of(r1), ptr_of(r2), r3));
}

u64 bpf_map_pop_elem(u64 r1, u64 r2, u64, u64, u64) { return ret_of(map_of(r1)->ops->map_pop_elem(map_of(r1), ptr_of(r2))); }

// r2 is the buffer the map fills with the value, as in a pop; the u64 returned is only the status.
u64 bpf_map_peek_elem(u64 r1, u64 r2, u64, u64, u64)
{
	return ret_of(map_of(r1)->ops->map_peek_elem(map_of(r1), ptr_of(r2)));
}

u64 bpf_get_prandom_u32(u64, u64, u64, u64, u64) { return bpf_user_rnd_u32(); }

u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64) { return smp_processor_id(); }

// Built without NUMA: one node.
u64 bpf_get_numa_node_id(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64) { return ktime_get_mono_fast_ns(); }

u64 bpf_ktime_get_boot_ns(u64, u64, u64, u64, u64) { return ktime_get_boot_fast_ns(); }

// The tgid fills the high half and the pid the low half: tgid 100 and pid 103 give 0x6400000067.
// Each is cast to u32 first, so that no sign bits spill into the other half.
u64 bpf_get_current_pid_tgid(u64, u64, u64, u64, u64)
{
	struct task_struct *task = current;
	if (unlikely(!task))
		return ret_of(-EINVAL);
	return (u64)(u32)task->tgid << 32 | (u32)task->pid;
}

// The gid is in the high half and the uid in the low half. Both are numbers as the initial user
// namespace sees them, whatever namespace the task lives in.
u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64)
{
	struct task_struct *task = current;
	if (unlikely(!task))
		return ret_of(-EINVAL);
	const struct cred *cred = current_cred();
	uid_t uid = from_kuid(&init_user_ns, cred->uid);
	gid_t gid = from_kgid(&init_user_ns, cred->gid);
	return (u64)gid << 32 | uid;
}

u64 bpf_get_current_comm(u64 r1, u64 r2, u64, u64, u64)
{
	auto *buf = (char *)ptr_of(r1);
	u32 size = (u32)r2;
	struct task_struct *task = current;
	// The proto lets the caller pass an unset buffer, so it must be filled on failure too.
	if (unlikely(!task)) {
		memset(buf, 0, size);
		return ret_of(-EINVAL);
	}
	if (!size)
		return 0;
	// The name may change under us; the copy is bounded and always terminated.
	u32 i = 0;
	// Testing i + 1 keeps the last byte free for the terminator: size 4 and the name "bash" copy
	// "bas".
	for (; i + 1 < size && i < sizeof(task->comm) && task->comm[i]; i++)
		buf[i] = READ_ONCE(task->comm[i]);
	// At least one byte is left here, so this both terminates the name and clears the whole tail
	// of the caller's buffer.
	memset(buf + i, 0, size - i);
	return 0;
}

namespace {

// One slot per processor holds the interrupt state of one lock. Taking a second such lock before
// releasing the first would overwrite the state that the first must restore.
DEFINE_PER_CPU(unsigned long, irqsave_flags);

static_assert(sizeof(struct bpf_spin_lock) == sizeof(struct qspinlock), "a map-value lock is one queued lock word");

void __bpf_spin_lock(struct bpf_spin_lock *lock) { queued_spin_lock((struct qspinlock *)lock); }

void __bpf_spin_unlock(struct bpf_spin_lock *lock) { queued_spin_unlock((struct qspinlock *)lock); }

// Interrupts go off before the lock is taken; otherwise a handler on this processor could spin for
// a lock that the code it interrupted holds. The slot is written while they are still off, so
// nothing else here can claim it.
void __bpf_spin_lock_irqsave(struct bpf_spin_lock *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	__bpf_spin_lock(lock);
	__this_cpu_write(irqsave_flags, flags);
}

// The state is copied out of the slot while the lock is held and interrupts are off. Once they are
// restored, another lock on this processor may reuse the slot.
void __bpf_spin_unlock_irqrestore(struct bpf_spin_lock *lock)
{
	unsigned long flags = __this_cpu_read(irqsave_flags);
	__bpf_spin_unlock(lock);
	local_irq_restore(flags);
}

} // namespace

u64 bpf_spin_lock(u64 r1, u64, u64, u64, u64)
{
	__bpf_spin_lock_irqsave((struct bpf_spin_lock *)ptr_of(r1));
	return 0;
}

u64 bpf_spin_unlock(u64 r1, u64, u64, u64, u64)
{
	__bpf_spin_unlock_irqrestore((struct bpf_spin_lock *)ptr_of(r1));
	return 0;
}

// Only one side is locked: the lock word lies spin_lock_off bytes into src when lock_src is set,
// else into dst. The caller must pick the side that other users share.
void copy_map_value_locked(struct bpf_map *map, void *dst, void *src, bool lock_src)
{
	auto *lock = (struct bpf_spin_lock *)((char *)(lock_src ? src : dst) + map->spin_lock_off);
	preempt_disable();
	__bpf_spin_lock_irqsave(lock);
	copy_map_value(map, dst, src);
	__bpf_spin_unlock_irqrestore(lock);
	preempt_enable();
}

u64 bpf_get_current_cgroup_id(u64, u64, u64, u64, u64)
{
	// The read section keeps the task's cgroup from being freed while its id is read; the id
	// itself is a plain number and outlives the section.
	rcu_read_lock();
	u64 id = cgroup_ino(task_dfl_cgroup(current));
	rcu_read_unlock();
	return id;
}

namespace {

// The low five bits of flags carry the base and the rest must be zero: 16 selects base 16, while
// 48 leaves bit 0x20 set and is refused with -EINVAL.
constexpr u64 kStrtoxBaseMask = 0x1f;

// Parses the number at the start of buf: its magnitude and sign, and the bytes consumed.
int __bpf_strtoull(const char *buf, size_t buf_len, u64 flags, unsigned long long *res, bool *is_negative)
{
	unsigned int base = (unsigned int)(flags & kStrtoxBaseMask);
	const char *cur_buf = buf;
	size_t cur_len = buf_len;
	char str[64];
	if (!buf || !buf_len)
		return -EINVAL;
	if (base != 0 && base != 8 && base != 10 && base != 16)
		return -EINVAL;
	if (flags & ~kStrtoxBaseMask)
		return -EINVAL;
	// The bound is tested before each read because the caller's buffer need not end in a zero
	// byte.
	while (cur_buf < buf + buf_len && isspace((unsigned char)*cur_buf))
		++cur_buf;
	*is_negative = (cur_buf < buf + buf_len && *cur_buf == '-');
	if (*is_negative)
		++cur_buf;
	// Text of nothing but spaces, or spaces and a minus sign, ends here.
	if (cur_buf >= buf + buf_len)
		return -EINVAL;
	// The digit parser gets a terminated private copy, so at most 63 bytes after the spaces and
	// sign are looked at.
	cur_len = min((size_t)(buf + buf_len - cur_buf), sizeof(str) - 1);
	memcpy(str, cur_buf, cur_len);
	str[cur_len] = '\0';
	// Base 0 is settled here, which is why base goes by address. Any prefix skipped moves p, and
	// the digit limit below shrinks by as much.
	const char *p = kstrtox_fixup_radix(str, &base);
	unsigned int rv = kstrtox_parse_digits_limit(p, base, res, cur_len - (size_t)(p - str));
	// The result carries both a digit count and an overflow bit, so the bit must be tested before
	// the value is used as a count.
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	p += rv;
	// Spaces, sign, prefix and digits all count as consumed: " -42," in base 10 gives 2 + 2 = 4.
	return (int)((cur_buf - buf) + (p - str));
}

} // namespace

// Returns the number of bytes consumed and stores the value through r4 only on success.
u64 bpf_strtol(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	unsigned long long n;
	bool is_negative;
	int err = __bpf_strtoull((const char *)ptr_of(r1), (size_t)r2, r3, &n, &is_negative);
	if (err < 0)
		return ret_of(err);
	auto *res = (long *)ptr_of(r4);
	if (is_negative) {
		// Any magnitude up to 2^63 has a signed negation, "-0" and the smallest value included.
		if (n > (1ULL << 63))
			return ret_of(-ERANGE);
		*res = (long)(0 - n);
	} else {
		// 9223372036854775808 is out of range here, yet with a minus sign it is the smallest long
		// and is accepted above.
		if ((long long)n < 0)
			return ret_of(-ERANGE);
		*res = (long)n;
	}
	return ret_of(err);
}

u64 bpf_strtoul(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	unsigned long long n;
	bool is_negative;
	int err = __bpf_strtoull((const char *)ptr_of(r1), (size_t)r2, r3, &n, &is_negative);
	if (err < 0)
		return ret_of(err);
	// A minus sign alone decides this, so "-0" is refused although bpf_strtol takes it.
	if (is_negative)
		return ret_of(-EINVAL);
	*(unsigned long *)ptr_of(r4) = n;
	return ret_of(err);
}

// Builds name_proto from designated initialisers; fields not named in a use are zero, so
// pkt_access is false unless set.
#define BPF_PROTO(name, ...) const struct bpf_func_proto name##_proto = {.func = name, __VA_ARGS__}
extern "C" {
BPF_PROTO(bpf_map_lookup_elem, .pkt_access = true, .ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL,
	  .arg1_type = ARG_CONST_MAP_PTR, .arg2_type = ARG_PTR_TO_MAP_KEY);
BPF_PROTO(bpf_map_update_elem, .pkt_access = true, .ret_type = RET_INTEGER, .arg1_type = ARG_CONST_MAP_PTR,
	  .arg2_type = ARG_PTR_TO_MAP_KEY, .arg3_type = ARG_PTR_TO_MAP_VALUE, .arg4_type = ARG_ANYTHING);
BPF_PROTO(bpf_map_delete_elem, .pkt_access = true, .ret_type = RET_INTEGER, .arg1_type = ARG_CONST_MAP_PTR,
	  .arg2_type = ARG_PTR_TO_MAP_KEY);
BPF_PROTO(bpf_map_push_elem, .pkt_access = true, .ret_type = RET_INTEGER, .arg1_type = ARG_CONST_MAP_PTR,
	  .arg2_type = ARG_PTR_TO_MAP_VALUE, .arg3_type = ARG_ANYTHING);
// The map writes the second argument, so the program need not set that buffer beforehand.
BPF_PROTO(bpf_map_pop_elem, .ret_type = RET_INTEGER, .arg1_type = ARG_CONST_MAP_PTR,
	  .arg2_type = ARG_PTR_TO_UNINIT_MAP_VALUE);
BPF_PROTO(bpf_map_peek_elem, .ret_type = RET_INTEGER, .arg1_type = ARG_CONST_MAP_PTR,
	  .arg2_type = ARG_PTR_TO_UNINIT_MAP_VALUE);
BPF_PROTO(bpf_get_prandom_u32, .ret_type = RET_INTEGER);
BPF_PROTO(bpf_get_smp_processor_id, .ret_type = RET_INTEGER);
BPF_PROTO(bpf_get_numa_node_id, .ret_type = RET_INTEGER);
BPF_PROTO(bpf_ktime_get_ns, .ret_type = RET_INTEGER);
BPF_PROTO(bpf_ktime_get_boot_ns, .ret_type = RET_INTEGER);
BPF_PROTO(bpf_get_current_pid_tgid, .ret_type = RET_INTEGER);
BPF_PROTO(bpf_get_current_uid_gid, .ret_type = RET_INTEGER);
BPF_PROTO(bpf_get_current_comm, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_UNINIT_MEM,
	  .arg2_type = ARG_CONST_SIZE);
// Declared void although the function returns 0, so that 0 carries no meaning for a program.
BPF_PROTO(bpf_spin_lock, .ret_type = RET_VOID, .arg1_type = ARG_PTR_TO_SPIN_LOCK);
BPF_PROTO(bpf_spin_unlock, .ret_type = RET_VOID, .arg1_type = ARG_PTR_TO_SPIN_LOCK);
BPF_PROTO(bpf_get_current_cgroup_id, .ret_type = RET_INTEGER);
BPF_PROTO(bpf_strtol, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_MEM, .arg2_type = ARG_CONST_SIZE,
	  .arg3_type = ARG_ANYTHING, .arg4_type = ARG_PTR_TO_LONG);
BPF_PROTO(bpf_strtoul, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_MEM, .arg2_type = ARG_CONST_SIZE,
	  .arg3_type = ARG_ANYTHING, .arg4_type = ARG_PTR_TO_LONG);
}
