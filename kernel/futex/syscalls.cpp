// The futex system calls: the command word and timeout decoded for do_futex, and the
// registration of robust lists, in the 64-bit and 32-bit forms.
#include "futex.h"

#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/ktime.h>
#include <ombri/pid.h>
#include <ombri/ptrace.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/syscalls.h>
#include <ombri/time64.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>

/* The 32-bit robust-list head: pointers and offset of 32 bits. */
struct compat_robust_list_head {
	u32 next;
	s32 futex_offset;
	u32 list_op_pending;
};
// Both sizes are part of the user ABI: set_robust_list accepts no other length and get_robust_list
// reports them, so a changed field would make existing programs fail with -EINVAL.
static_assert(sizeof(struct robust_list_head) == 24);
static_assert(sizeof(struct compat_robust_list_head) == 12);

// Expects a timeout already made absolute by futex_call, or null for none. The op word splits into
// a command and two modifier bits, which become flags for the handlers.
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	unsigned int flags = 0;
	// The user's bit means private while the internal flag means shared, so the sense is inverted:
	// a plain FUTEX_WAIT is a shared operation.
	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		// A realtime clock is accepted for these two commands alone; FUTEX_WAIT with the bit gives
		// -ENOSYS, where FUTEX_WAIT_BITSET goes on.
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
			return -ENOSYS;
	}
	switch (cmd) {
	case FUTEX_LOCK_PI:
	case FUTEX_UNLOCK_PI:
	case FUTEX_TRYLOCK_PI:
	case FUTEX_WAIT_REQUEUE_PI:
	case FUTEX_CMP_REQUEUE_PI:
		// The PI commands change the user's word by compare-and-exchange, so they are turned away
		// here, before a handler runs, when that is unavailable.
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		break;
	default:
		break;
	}
	switch (cmd) {
	case FUTEX_WAIT:
		// A plain wait is a bitset wait that matches any wake, so whatever the caller passed in
		// val3 is overwritten.
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAIT_BITSET:
		return futex_do_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAKE_BITSET:
		return futex_do_wake(uaddr, flags, (int)val, val3);
	case FUTEX_REQUEUE:
		return futex_do_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, 0);
	case FUTEX_CMP_REQUEUE:
		// The pointer to val3 asks for a comparison with the first word; FUTEX_REQUEUE passes null
		// to move waiters unconditionally.
		return futex_do_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 0);
	case FUTEX_WAKE_OP:
		return futex_do_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
		return futex_lock_pi(uaddr, flags, timeout, 0);
	case FUTEX_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		// Same path as FUTEX_LOCK_PI, but the last argument of 1 makes it a try, so any timeout is
		// dropped.
		return futex_lock_pi(uaddr, flags, nullptr, 1);
	case FUTEX_WAIT_REQUEUE_PI:
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_do_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
	default:
		return -ENOSYS;
	}
}

namespace {
bool futex_cmd_has_timeout(int cmd)
{
	return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI;
}

// Shares no command with futex_cmd_has_timeout, so the one user argument is read either as a
// pointer or as a count, never both.
bool futex_cmd_has_val2(int cmd)
{
	return cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP;
}

// The user's timeout as the absolute time the sleep ends. Negative nanoseconds are refused
// as well as a billion or more: a caller is promised a valid time or -EINVAL.
int futex_init_timeout(int cmd, const struct timespec64 *ts, ktime_t *t)
{
	if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= (long)NSEC_PER_SEC)
		return -EINVAL;
	*t = timespec64_to_ktime(*ts);
	// Only FUTEX_WAIT takes a relative time: 2 s passed at uptime 100 s becomes 102 s, while the
	// others' values are already absolute. The safe add saturates, so a huge timeout cannot wrap
	// into the past.
	if (cmd == FUTEX_WAIT)
		*t = ktime_add_safe(ktime_get(), *t);
	return 0;
}

// Common body of the three futex entry points; old_time says that utime points to the 32-bit
// timespec layout.
long futex_call(u32 __user *uaddr, int op, u32 val, const void __user *utime, u32 __user *uaddr2, u32 val3,
		bool old_time)
{
	int cmd = op & FUTEX_CMD_MASK;
	// tp stays null when no timeout applies, which means waiting without limit. Otherwise it
	// points to t in this frame, valid until do_futex returns.
	ktime_t t, *tp = nullptr;
	if (utime && futex_cmd_has_timeout(cmd)) {
		struct timespec64 ts;
		if (old_time) {
			if (get_old_timespec32(&ts, (const struct old_timespec32 *)utime))
				return -EFAULT;
		} else if (get_timespec64(&ts, (const struct __kernel_timespec *)utime)) {
			return -EFAULT;
		}
		int ret = futex_init_timeout(cmd, &ts, &t);
		if (ret)
			return ret;
		tp = &t;
	}
	// For these commands the argument is no pointer: its low 32 bits are a count.
	u32 val2 = futex_cmd_has_val2(cmd) ? (u32)(unsigned long)utime : 0;
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

// Hands back kernel copies only, leaving the writes to user memory to the callers, since those may
// fault and sleep and must stay outside the RCU section.
long get_robust_list_common(int pid, void __user **head, size_t *len, bool compat)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	// No reference is taken on the task found by pid; RCU alone keeps it from being freed, so the
	// lookup, the access check and the reads all come before the unlock.
	rcu_read_lock();
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (!ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS)) {
		rcu_read_unlock();
		return -EPERM;
	}
	*head = compat ? (void __user *)(unsigned long)p->compat_robust_list : (void __user *)p->robust_list;
	*len = compat ? sizeof(struct compat_robust_list_head) : sizeof(struct robust_list_head);
	rcu_read_unlock();
	return 0;
}
} // namespace

SYSCALL_DEFINE6(futex, u32 __user *, uaddr, int, op, u32, val, const struct __kernel_timespec __user *, utime,
		u32 __user *, uaddr2, u32, val3)
{
	return futex_call(uaddr, op, val, utime, uaddr2, val3, false);
}

SYSCALL_DEFINE2(set_robust_list, struct robust_list_head __user *, head, size_t, len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	// Only the address is recorded; the list is not read here, so a bad pointer still gets 0.
	current->robust_list = head;
	return 0;
}

SYSCALL_DEFINE3(get_robust_list, int, pid, struct robust_list_head __user * __user *, head_ptr, size_t __user *,
		len_ptr)
{
	void __user *head;
	size_t len;
	long ret = get_robust_list_common(pid, &head, &len, false);
	if (ret)
		return ret;
	// The length goes out first, so if writing the head then faults, the caller sees -EFAULT with
	// the length already stored.
	if (put_user(len, len_ptr))
		return -EFAULT;
	return put_user((struct robust_list_head *)head, head_ptr) ? -EFAULT : 0;
}

COMPAT_SYSCALL_DEFINE6(futex, u32 __user *, uaddr, int, op, u32, val, const struct old_timespec32 __user *, utime,
		       u32 __user *, uaddr2, u32, val3)
{
	return futex_call(uaddr, op, val, utime, uaddr2, val3, true);
}

// For 32-bit programs that pass 64-bit times; it differs from the compat futex call only in the
// timespec layout.
COMPAT_SYSCALL_DEFINE6(futex_time64, u32 __user *, uaddr, int, op, u32, val,
		       const struct __kernel_timespec __user *, utime, u32 __user *, uaddr2, u32, val3)
{
	return futex_call(uaddr, op, val, utime, uaddr2, val3, false);
}

COMPAT_SYSCALL_DEFINE2(set_robust_list, u32, head, u32, len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(struct compat_robust_list_head)))
		return -EINVAL;
	// Kept in a field of its own, so registering a 32-bit head leaves the 64-bit one as it was.
	current->compat_robust_list = head;
	return 0;
}

COMPAT_SYSCALL_DEFINE3(get_robust_list, int, pid, u32 __user *, head_ptr, u32 __user *, len_ptr)
{
	void __user *head;
	size_t len;
	long ret = get_robust_list_common(pid, &head, &len, true);
	if (ret)
		return ret;
	if (put_user((u32)len, len_ptr))
		return -EFAULT;
	// Narrowing loses nothing, as the compat registration stored a 32-bit address.
	return put_user((u32)(unsigned long)head, head_ptr) ? -EFAULT : 0;
}
