// The host port's atomic operations on user futex words, as the processor's exclusive
// loops behave: the host's atomics on the word the simulated user memory maps, -EFAULT
// where the access would fault, -EAGAIN after FUTEX_MAX_LOOPS lost reservations.
#include <asm/futex.h>
#include <ombri/errno.h>
#include <uapi/ombri/futex.h>

namespace {
unsigned long lost_reservations;

// One exclusive store: false when it lost its reservation.
bool store_wins()
{
	if (!lost_reservations)
		return true;
	lost_reservations--;
	return false;
}

// The loop of stores for one operation: false when every try lost.
bool loop_wins()
{
	for (int i = 0; i < FUTEX_MAX_LOOPS; i++)
		if (store_wins())
			return true;
	return false;
}
} // namespace

void host_futex_lose_reservations(unsigned long n) { lost_reservations = n; }

int arch_futex_atomic_op_inuser(int op, int oparg, int *oval, u32 *uaddr)
{
	if (op < FUTEX_OP_SET || op > FUTEX_OP_XOR)
		return -ENOSYS;
	u32 *w = host_user_word((unsigned long)uaddr, true);
	if (!w)
		return -EFAULT;
	if (!loop_wins())
		return -EAGAIN;
	u32 arg = (u32)oparg, old;
	switch (op) {
	case FUTEX_OP_SET:
		old = __atomic_exchange_n(w, arg, __ATOMIC_SEQ_CST);
		break;
	case FUTEX_OP_ADD:
		old = __atomic_fetch_add(w, arg, __ATOMIC_SEQ_CST);
		break;
	case FUTEX_OP_OR:
		old = __atomic_fetch_or(w, arg, __ATOMIC_SEQ_CST);
		break;
	case FUTEX_OP_ANDN:
		old = __atomic_fetch_and(w, ~arg, __ATOMIC_SEQ_CST);
		break;
	default:
		old = __atomic_fetch_xor(w, arg, __ATOMIC_SEQ_CST);
		break;
	}
	*oval = (int)old;
	return 0;
}

int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 *uaddr, u32 oldval, u32 newval)
{
	u32 *w = host_user_word((unsigned long)uaddr, true);
	if (!w)
		return -EFAULT;
	u32 cur = __atomic_load_n(w, __ATOMIC_SEQ_CST);
	if (cur == oldval) {
		if (!loop_wins())
			return -EAGAIN;
		cur = oldval;
		__atomic_compare_exchange_n(w, &cur, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	}
	*uval = cur;
	return 0;
}
