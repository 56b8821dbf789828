// Line disciplines: the numbered registry, the per-line instance, how a line references,
// switches, resets at hangup and releases its discipline.
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sysctl.h>
#include <ombri/tty.h>
#include <ombri/tty_flip.h>

namespace {

// Keeps a table of discipline operations indexed by number and gives each line its own instance,
// which pins the discipline's module and refcount from tty_ldisc_new to tty_ldisc_free. Readers
// take the line's ldisc_sem for reading through tty_ldisc_ref or tty_ldisc_ref_wait and return it
// with tty_ldisc_deref; switching, hangup and release take the write side, so an instance is not
// replaced while a reader uses it. tty_ldisc_init attaches N_TTY without opening it,
// tty_ldisc_setup opens it, and tty_ldisc_release closes and frees it. A switch takes tty_lock
// before ldisc_sem, and termios_rwsem inside both.
DEFINE_RAW_SPINLOCK(tty_ldisc_table_lock);
constinit struct tty_ldisc_ops *tty_ldisc_table[NR_LDISCS];

// Switches, opens and reopens give up on the write side after this long.
constexpr unsigned long ldisc_lock_timeout = 5 * HZ;

// The caller must pass a valid table index. The result is never null: an empty slot gives -EINVAL,
// and a registered discipline whose module is going away gives -EAGAIN. Success must be paired
// with put_ldops.
struct tty_ldisc_ops *get_ldops(int disc)
{
	unsigned long flags;
	struct tty_ldisc_ops *ldops, *ret;

	raw_spin_lock_irqsave(&tty_ldisc_table_lock, flags);
	ret = (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
	ldops = tty_ldisc_table[disc];
	if (ldops) {
		ret = (struct tty_ldisc_ops *)ERR_PTR(-EAGAIN);
		// Lookup, module pin and count happen under one hold of the table lock, so
		// tty_unregister_ldisc cannot empty the slot between them.
		if (try_module_get(ldops->owner)) {
			ldops->refcount++;
			ret = ldops;
		}
	}
	raw_spin_unlock_irqrestore(&tty_ldisc_table_lock, flags);
	return ret;
}

void put_ldops(struct tty_ldisc_ops *ldops)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldisc_table_lock, flags);
	ldops->refcount--;
	module_put(ldops->owner);
	raw_spin_unlock_irqrestore(&tty_ldisc_table_lock, flags);
}

// TTY_LDISC_OPEN is set before the discipline's open runs and is cleared again if that fails, so
// it tells whether a matching close is due. A discipline without an open method counts as opened.
int tty_ldisc_open_instance(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

void tty_ldisc_close_instance(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
	clear_bit(TTY_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

// Must run between installing an instance and opening it: it wipes what the previous discipline
// left, and open may then fill these fields. With receive_room at zero, tty_ldisc_receive_buf
// passes nothing to a discipline that has only receive_buf.
void tty_store_ldisc_number(struct tty_struct *tty, int num)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = (cc_t)num;
	up_write(&tty->termios_rwsem);
	tty->disc_data = nullptr;
	tty->receive_room = 0;
}

// When open fails the instance is freed but tty->ldisc is not reset, so the caller must install
// another one at once, as tty_ldisc_fall_back does or else panics.
int tty_ldisc_try(struct tty_struct *tty, int num)
{
	struct tty_ldisc *disc = tty_ldisc_new(tty, num);
	if (IS_ERR(disc))
		return (int)PTR_ERR(disc);
	tty->ldisc = disc;
	tty_store_ldisc_number(tty, num);
	int r = tty_ldisc_open_instance(tty, disc);
	if (r < 0)
		tty_ldisc_free(disc);
	return r;
}

// The old discipline, else N_TTY, else N_NULL: a line always has one.
void tty_ldisc_fall_back(struct tty_struct *tty, struct tty_ldisc *old)
{
	if (tty_ldisc_try(tty, old->ops->num) < 0) {
		pr_warn("Falling back ldisc for %s.\n", tty_name(tty));
		if (tty_ldisc_try(tty, N_TTY) < 0 && tty_ldisc_try(tty, N_NULL) < 0)
			panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
	}
}

// The null left behind is what makes later tty_ldisc_ref and tty_ldisc_ref_wait calls return null.
// The caller holds the write side of ldisc_sem.
void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close_instance(tty, tty->ldisc);
	tty_ldisc_free(tty->ldisc);
	tty->ldisc = nullptr;
}

void tty_ldisc_lock_both(struct tty_struct *tty, struct tty_struct *tty2)
{
	if (!tty2) {
		ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	} else if (WARN_ON(tty == tty2)) {
		// Locking the same semaphore twice would wait on itself forever, so a line paired with
		// itself is locked once.
		ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
		tty2 = nullptr;
	} else {
		// Both ends of a pair may be locked from either side; taking the lower address first gives
		// one order and avoids a deadlock.
		struct tty_struct *first = tty < tty2 ? tty : tty2;
		struct tty_struct *second = tty < tty2 ? tty2 : tty;
		ldsem_down_write(&first->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
		ldsem_down_write(&second->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	}
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	if (tty2)
		set_bit(TTY_LDISC_HALTED, &tty2->flags);
}

// TTY_LDISC_HALTED stays set on both lines, unlike in tty_ldisc_unlock.
void tty_ldisc_unlock_both(struct tty_struct *tty, struct tty_struct *tty2)
{
	ldsem_up_write(&tty->ldisc_sem);
	if (tty2 && tty2 != tty)
		ldsem_up_write(&tty2->ldisc_sem);
}

// /proc/tty/ldiscs: one line per discipline that can be referenced without loading it.
void *tty_ldiscs_seq_start(struct seq_file *, loff_t *pos)
{
	// The position pointer itself serves as the iterator, and show reads the discipline number
	// back through it.
	return (*pos < NR_LDISCS) ? pos : nullptr;
}

void *tty_ldiscs_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return (*pos < NR_LDISCS) ? pos : nullptr;
}

void tty_ldiscs_seq_stop(struct seq_file *, void *) {}

int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
	int i = (int)*(loff_t *)v;
	// An empty slot prints nothing and does not end the listing. The reference keeps the name
	// valid while it is printed.
	struct tty_ldisc_ops *ldops = get_ldops(i);
	if (IS_ERR(ldops))
		return 0;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
	put_ldops(ldops);
	return 0;
}

} // namespace

extern "C" {

int tty_ldisc_autoload_enabled = 1;

namespace {
struct ctl_table tty_table[] = {
	{.procname = "ldisc_autoload",
	 .data = &tty_ldisc_autoload_enabled,
	 .maxlen = sizeof(tty_ldisc_autoload_enabled),
	 .mode = 0644,
	 .proc_handler = proc_dointvec_minmax,
	 .extra1 = SYSCTL_ZERO,
	 .extra2 = SYSCTL_ONE},
	{},
};
} // namespace

void tty_sysctl_init(void) { register_sysctl_init("dev/tty", tty_table); }

const struct seq_operations tty_ldiscs_seq_ops = {
	.start = tty_ldiscs_seq_start,
	.stop = tty_ldiscs_seq_stop,
	.next = tty_ldiscs_seq_next,
	.show = tty_ldiscs_seq_show,
};

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
	unsigned long flags;
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	raw_spin_lock_irqsave(&tty_ldisc_table_lock, flags);
	tty_ldisc_table[disc] = new_ldisc;
	new_ldisc->num = disc;
	new_ldisc->refcount = 0;
	raw_spin_unlock_irqrestore(&tty_ldisc_table_lock, flags);
	return 0;
}

// A discipline still referenced by an instance stays registered and gives -EBUSY; an already empty
// slot counts as success.
int tty_unregister_ldisc(int disc)
{
	unsigned long flags;
	int ret = 0;
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	raw_spin_lock_irqsave(&tty_ldisc_table_lock, flags);
	if (tty_ldisc_table[disc] && tty_ldisc_table[disc]->refcount)
		ret = -EBUSY;
	else
		tty_ldisc_table[disc] = nullptr;
	raw_spin_unlock_irqrestore(&tty_ldisc_table_lock, flags);
	return ret;
}

struct tty_ldisc_ops *tty_ldisc_get_ops(int disc) { return get_ldops(disc); }

void tty_ldisc_put_ops(struct tty_ldisc_ops *ldops) { put_ldops(ldops); }

struct tty_ldisc *tty_ldisc_new(struct tty_struct *tty, int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return (struct tty_ldisc *)ERR_PTR(-EINVAL);

	struct tty_ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops)) {
		// Privilege matters only when the first lookup failed: a registered discipline is
		// available to every caller, and with autoload set to 0 only CAP_SYS_MODULE may load one.
		if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload_enabled)
			return (struct tty_ldisc *)ERR_PTR(-EPERM);
		// The outcome of the load is not examined; the second lookup decides.
		request_module("tty-ldisc-%d", disc);
		ldops = get_ldops(disc);
		if (IS_ERR(ldops))
			return (struct tty_ldisc *)ldops;
	}

	// __GFP_NOFAIL makes the allocation wait rather than return null, so no path here has to give
	// ldops back.
	auto *ld = (struct tty_ldisc *)kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL | __GFP_NOFAIL);
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

void tty_ldisc_free(struct tty_ldisc *ld)
{
	BUG_ON(!ld);
	put_ldops(ld->ops);
	kfree(ld);
}

// Sleeps while a writer holds or awaits the semaphore. Null means the line has no discipline and
// the read side was already released, so tty_ldisc_deref is called only for a non-null result.
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	struct tty_ldisc *ld = READ_ONCE(tty->ldisc);
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

// Never sleeps: null can mean either no discipline or a writer that holds or awaits the semaphore.
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld = nullptr;
	if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
		ld = tty->ldisc;
		if (!ld)
			ldsem_up_read(&tty->ldisc_sem);
	}
	return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	// Disciplines asleep in read or write let go of their reference when woken with this.
	set_bit(TTY_LDISC_CHANGING, &tty->flags);
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
	if (!ldsem_down_write(&tty->ldisc_sem, (long)timeout))
		return -EBUSY;
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	// Changing must be cleared before the lock goes, or a waiting reader sees it again.
	clear_bit(TTY_LDISC_CHANGING, &tty->flags);
	ldsem_up_write(&tty->ldisc_sem);
}

// The buffer is flushed even without a discipline, in which case a null ld is passed on.
void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	int retval;
	struct tty_ldisc *old_ldisc, *new_ldisc;

	// Obtained before any lock is taken, since this may load a module and sleep.
	new_ldisc = tty_ldisc_new(tty, disc);
	if (IS_ERR(new_ldisc))
		return (int)PTR_ERR(new_ldisc);

	tty_lock(tty);
	retval = tty_ldisc_lock(tty, ldisc_lock_timeout);
	if (retval) {
		tty_ldisc_free(new_ldisc);
		tty_unlock(tty);
		return retval;
	}

	if (!tty->ldisc) {
		retval = -EIO;
		goto out;
	}
	// Asking for what is in use changes nothing: the discipline is not reopened.
	if (tty->ldisc->ops->num == disc)
		goto out;
	// Tested with both locks held, so a line that has hung up is not given a new discipline.
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		retval = -EIO;
		goto out;
	}

	// The old instance keeps its reference until the end, so its number stays readable and its
	// slot registered if the fallback needs it.
	old_ldisc = tty->ldisc;
	tty_ldisc_close_instance(tty, old_ldisc);

	tty->ldisc = new_ldisc;
	tty_store_ldisc_number(tty, disc);
	retval = tty_ldisc_open_instance(tty, new_ldisc);
	if (retval < 0) {
		tty_ldisc_free(new_ldisc);
		tty_ldisc_fall_back(tty, old_ldisc);
	}

	// Compares what is installed now, not what was asked for: if a switch from 0 to 3 fails and
	// falls back to 0, the driver is not told, and the open error is still returned.
	if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
		down_read(&tty->termios_rwsem);
		tty->ops->set_ldisc(tty);
		up_read(&tty->termios_rwsem);
	}

	// The unused instance is the one dropped below.
	new_ldisc = old_ldisc;
out:
	tty_ldisc_unlock(tty);
	// Input that arrived while the line was halted is delivered now.
	if (tty->port)
		tty_buffer_restart_work(tty->port);
	tty_ldisc_free(new_ldisc);
	tty_unlock(tty);
	return retval;
}

// The caller holds the write side. The new instance is obtained before the old one is closed, so a
// failed lookup leaves the old one working, while a failed open leaves the line with none.
int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *ld = tty_ldisc_new(tty, disc);
	if (IS_ERR(ld)) {
		BUG_ON(disc == N_TTY);
		return (int)PTR_ERR(ld);
	}
	if (tty->ldisc) {
		tty_ldisc_close_instance(tty, tty->ldisc);
		tty_ldisc_free(tty->ldisc);
	}
	tty->ldisc = ld;
	tty_store_ldisc_number(tty, disc);
	int retval = tty_ldisc_open_instance(tty, tty->ldisc);
	if (retval) {
		tty_ldisc_free(tty->ldisc);
		tty->ldisc = nullptr;
	}
	return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		// The read reference must go before tty_ldisc_lock below, which waits for all readers and
		// would otherwise wait for this one.
		tty_ldisc_deref(ld);
	}

	wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
	wake_up_interruptible_poll(&tty->read_wait, EPOLLIN);

	// The result can be ignored because this wait has no time limit.
	tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
		down_write(&tty->termios_rwsem);
		tty->termios = tty->driver->init_termios;
		tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
		tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
		up_write(&tty->termios_rwsem);
	}

	if (tty->ldisc) {
		if (reinit) {
			// c_line is read after the termios reset above, so a resetting driver gets its default
			// discipline. Each failure moves on to a simpler one, ending at N_NULL.
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
				WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
		} else {
			tty_ldisc_kill(tty);
		}
	}
	tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open_instance(tty, tty->ldisc);
	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open_instance(o_tty, o_tty->ldisc);
		if (retval) {
			// Undoes the first open so that a failed setup leaves neither end open.
			tty_ldisc_close_instance(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;
	tty_ldisc_lock_both(tty, o_tty);
	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	tty_ldisc_unlock_both(tty, o_tty);
}

int tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_new(tty, N_TTY);
	if (IS_ERR(ld))
		return (int)PTR_ERR(ld);
	tty->ldisc = ld;
	return 0;
}

// Frees without closing, so it suits an instance from tty_ldisc_init that was never opened;
// tty_ldisc_release is for opened ones.
void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_free(tty->ldisc);
	tty->ldisc = nullptr;
}

// Returns how much was consumed, and the caller keeps the rest. With receive_buf2 the discipline
// decides; otherwise receive_room is the cap, so 25 bytes offered with room for 10 delivers and
// returns 10.
int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count)
{
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(ld->tty, p, f, count);
	if (count > (int)ld->tty->receive_room)
		count = (int)ld->tty->receive_room;
	if (count && ld->ops->receive_buf)
		ld->ops->receive_buf(ld->tty, p, f, count);
	return count;
}

}
