// Free-form text into the trace buffer: the trace_printk family, trace_puts, the
// "trace_marker" files, and the saved command names and thread-group ids of writers.
#include <ombri/trace.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/irqflags.h>
#include <ombri/kstrtox.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/ring_buffer.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/stm.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

// Writes text into trace rings and remembers which command and thread group a pid belonged to. The
// printf writers format into a per-CPU scratch buffer first, then reserve a record, copy and
// commit; the puts and marker writers fill the reserved record directly. trace_printk_init_buffers
// must have succeeded before the printf writers can record, since they find no scratch memory
// until then. The second half saves task names in a table under cmdline_lock and thread-group ids
// in a flat array indexed by pid. Both are filled by the tracing_record functions and read by the
// lookups and the saved_* files.
bool printk_buffers_ready;

namespace {

constexpr int kScratchSize = 1024;
constexpr int kScratchLevels = 4;

// A stack of buffers per CPU: nesting is the number in use, and buffer[nesting - 1] belongs to the
// innermost writer. A writer that interrupts another takes the next level and leaves the outer
// text alone.
struct printk_scratch_t {
	int nesting;
	char buffer[kScratchLevels][kScratchSize];
};
struct printk_scratch_t *printk_scratch; // one per possible CPU

// Preemption must stay off from here to scratch_put, because both pick the entry of the current
// CPU. A null return has taken no level, so it must not be followed by scratch_put.
char *scratch_get()
{
	if (!printk_scratch)
		return nullptr;
	struct printk_scratch_t *s = &printk_scratch[raw_smp_processor_id()];
	if (s->nesting >= kScratchLevels)
		return nullptr;
	s->nesting++;
	// Keeps the compiler from moving writes to the buffer ahead of the count. An interrupt in
	// between would otherwise be handed the same level.
	barrier();
	return s->buffer[s->nesting - 1];
}

void scratch_put()
{
	// The copy out of the buffer has to be finished before the level is given back, for the same
	// reason as in scratch_get.
	barrier();
	printk_scratch[raw_smp_processor_id()].nesting--;
}

bool printk_writers_off() { return !trace_core_ready || tracer_registering; }

struct ring_buffer *global_ring() { return global_trace_array.trace_buf.ring; }

// The skip counts leave out the writer itself, so that the stack starts at its caller.
void stack_after(struct trace_array *tr, struct ring_buffer *ring, unsigned long flags, int skip, int pc)
{
	if (tr->option_bits & TRACE_ITER_STACKTRACE)
		trace_stack_record(ring, flags, skip, pc, nullptr);
}

// The payload of a print record after its header: ip, then the text.
// Records are 4-byte aligned in the ring.
struct __attribute__((packed, aligned(4))) print_payload {
	struct trace_entry ent;
	unsigned long ip;
	char buf[];
};
// Records are 4-byte aligned in the ring.
struct __attribute__((packed, aligned(4))) bprint_payload {
	struct trace_entry ent;
	unsigned long ip;
	// Just the pointer is recorded, so the format must stay in memory for as long as the record
	// can be read.
	const char *fmt;
	// The arguments as vbin_printf packed them, in 32-bit words.
	u32 buf[];
};
// Records are 4-byte aligned in the ring.
struct __attribute__((packed, aligned(4))) bputs_payload {
	struct trace_entry ent;
	unsigned long ip;
	// Stored as a pointer like fmt above, so this suits strings that are not freed or changed
	// later.
	const char *str;
};
// Records are 4-byte aligned in the ring.
struct __attribute__((packed, aligned(4))) raw_data_payload {
	struct trace_entry ent;
	int id;
	char buf[];
};
// The writers below size their records with the literals 16 and 12, so a change of layout has to
// stop the build here rather than make them write past a reservation.
static_assert(sizeof(struct bputs_payload) == 24, "bputs records are 24 bytes");
static_assert(__builtin_offsetof(struct print_payload, buf) == 16, "print text follows the ip");
static_assert(__builtin_offsetof(struct raw_data_payload, buf) == 12, "raw data follows the id");

} // namespace

int __trace_puts(unsigned long ip, const char *str, int size)
{
	if (!(global_trace_array.option_bits & TRACE_ITER_PRINTK) || printk_writers_off())
		return 0;
	unsigned long flags;
	local_save_flags(flags);
	int pc = (int)preempt_count();
	struct ring_buffer *ring = global_ring();
	if (!ring)
		return 0;
	// Header, text, and room for a newline and a NUL that may have to be added: "hi" with size 2
	// reserves 20 bytes and is stored as "hi", newline, NUL.
	struct ring_buffer_event *event = trace_record_reserve(ring, TRACE_PRINT, 16 + size + 2, flags, pc);
	if (!event)
		return 0;
	struct print_payload *p = (struct print_payload *)ring_buffer_event_data(event);
	p->ip = ip;
	memcpy(p->buf, str, size);
	// The size test comes first because an empty string has no last character to look at.
	if (size && p->buf[size - 1] == '\n') {
		p->buf[size] = '\0';
	} else {
		p->buf[size] = '\n';
		p->buf[size + 1] = '\0';
	}
	trace_record_commit(ring, event);
	stack_after(&global_trace_array, ring, flags, 1, pc);
	return size;
}

int __trace_bputs(unsigned long ip, const char *str)
{
	if (!(global_trace_array.option_bits & TRACE_ITER_PRINTK) || printk_writers_off())
		return 0;
	unsigned long flags;
	local_save_flags(flags);
	int pc = (int)preempt_count();
	struct ring_buffer *ring = global_ring();
	if (!ring)
		return 0;
	struct ring_buffer_event *event = trace_record_reserve(ring, TRACE_BPUTS, sizeof(struct bputs_payload), flags, pc);
	if (!event)
		return 0;
	struct bputs_payload *p = (struct bputs_payload *)ring_buffer_event_data(event);
	p->ip = ip;
	p->str = str;
	trace_record_commit(ring, event);
	stack_after(&global_trace_array, ring, flags, 1, pc);
	// The string is not measured, so success is reported as 1 and not as a length.
	return 1;
}

// Stores the format pointer and the packed arguments, which leaves the work of making text to the
// reader. The result is a number of words, not characters, and it is also returned when no record
// could be reserved, so it does not prove that something was written.
int trace_vbprintk(unsigned long ip, const char *fmt, va_list args)
{
	if (printk_writers_off())
		return 0;
	unsigned long flags;
	local_save_flags(flags);
	preempt_disable();
	// preempt_disable above added one, which is taken off again so that the record shows the
	// caller's count.
	int pc = (int)preempt_count() - 1;
	int len = 0;
	u32 *words = (u32 *)scratch_get();
	if (!words)
		goto out;
	len = vbin_printf(words, kScratchSize / sizeof(u32), fmt, args);
	// vbin_printf returns the number of words the arguments need, even if they did not fit. More
	// than 256 means the scratch buffer is incomplete, and nothing is recorded.
	if (len > (int)(kScratchSize / sizeof(u32)) || len < 0)
		goto out_put;
	{
		struct ring_buffer *ring = global_ring();
		// 24 bytes are the header, ip and fmt; three argument words make a record of 36 bytes.
		struct ring_buffer_event *event =
			ring ? trace_record_reserve(ring, TRACE_BPRINT, 24 + 4 * len, flags, pc) : nullptr;
		if (!event)
			goto out_put;
		struct bprint_payload *p = (struct bprint_payload *)ring_buffer_event_data(event);
		p->ip = ip;
		p->fmt = fmt;
		memcpy(p->buf, words, 4 * len);
		trace_record_commit(ring, event);
		stack_after(&global_trace_array, ring, flags, 2, pc);
	}
out_put:
	scratch_put();
out:
	preempt_enable();
	return len;
}

namespace {

int buffer_vprintk(struct trace_array *tr, unsigned long ip, const char *fmt, va_list args)
{
	if (printk_writers_off())
		return 0;
	unsigned long flags;
	local_save_flags(flags);
	preempt_disable();
	int pc = (int)preempt_count() - 1;
	int len = 0;
	char *text = scratch_get();
	// No level was taken, so this leaves through out and skips scratch_put.
	if (!text)
		goto out;
	// Unlike vbin_printf this returns what was really stored, at most 1023 characters, so long
	// text is cut and len + 1 always covers the NUL.
	len = vscnprintf(text, kScratchSize, fmt, args);
	{
		struct ring_buffer *ring = tr->trace_buf.ring;
		struct ring_buffer_event *event =
			ring ? trace_record_reserve(ring, TRACE_PRINT, 16 + len + 1, flags, pc) : nullptr;
		if (!event)
			goto out_put;
		struct print_payload *p = (struct print_payload *)ring_buffer_event_data(event);
		p->ip = ip;
		memcpy(p->buf, text, len + 1);
		// Done before the commit, while the record is still ours to read; afterwards the ring may
		// overwrite it.
		stm_trace(STM_FLAG_TIMESTAMPED, OST_ENTITY_TRACE_PRINTK, 0, p->buf, len + 1);
		trace_record_commit(ring, event);
		stack_after(&global_trace_array, ring, flags, 3, pc);
	}
out_put:
	scratch_put();
out:
	preempt_enable();
	return len;
}

} // namespace

int trace_vprintk(unsigned long ip, const char *fmt, va_list args)
{
	return buffer_vprintk(&global_trace_array, ip, fmt, args);
}

int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...)
{
	if (!tr)
		return -ENOENT;
	// The option of the global array decides here, whichever array is written to.
	if (!(global_trace_array.option_bits & TRACE_ITER_PRINTK))
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int ret = buffer_vprintk(tr, ip, fmt, ap);
	va_end(ap);
	return ret;
}

// Allocates with GFP_KERNEL, so it must be called where sleeping is allowed. If the allocation
// fails, printk_buffers_ready stays false and a later call tries again.
void trace_printk_init_buffers(void)
{
	if (printk_buffers_ready)
		return;
	printk_scratch = (struct printk_scratch_t *)kcalloc(nr_cpu_ids, sizeof(struct printk_scratch_t), GFP_KERNEL);
	if (!printk_scratch) {
		WARN(1, "Could not allocate percpu trace_printk buffer");
		return;
	}
	static const char *const banner[] = {
		"**********************************************************",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
		"**                                                      **",
		"** trace_printk() being used. Allocating extra memory.  **",
		"**                                                      **",
		"** This means that this is a DEBUG kernel and it is     **",
		"** unsafe for production use.                           **",
		"**                                                      **",
		"** If you see this message and you are not debugging    **",
		"** the kernel, report this immediately to your vendor!  **",
		"**                                                      **",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
		"**********************************************************",
	};
	pr_warn("\n");
	for (const char *line : banner)
		pr_warn("%s\n", line);
	trace_expand_buffers();
	printk_buffers_ready = true;
	// Without a ring the names are not recorded yet; printk_cmdline_start can do this later, as
	// printk_buffers_ready is now set.
	if (global_trace_array.trace_buf.ring)
		cmdline_recorder_start();
}

void printk_cmdline_start(void)
{
	if (printk_buffers_ready)
		cmdline_recorder_start();
}

namespace {

struct trace_array *file_array(struct file *filp) { return (struct trace_array *)filp->f_inode->i_private; }

} // namespace

ssize_t trace_marker_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos)
{
	struct trace_array *tr = file_array(filp);
	if (!trace_core_ready || !(tr->option_bits & TRACE_ITER_MARKERS))
		return -EINVAL;
	// Longer writes are cut and the return value says how much was taken: of 3000 bytes 1024 are
	// recorded, and user space has to send the rest in another write.
	if (cnt > 1024)
		cnt = 1024;
	static const char faulted[] = "<faulted>";
	size_t size = 16 + cnt + 2;
	// The record must also have room for the fault text, whose length is not tied to cnt. A write
	// of 3 bytes would need 21, but 27 are reserved.
	if (size < 16 + sizeof(faulted) - 1 + 2)
		size = 16 + sizeof(faulted) - 1 + 2;
	unsigned long flags;
	local_save_flags(flags);
	struct ring_buffer *ring = tr->trace_buf.ring;
	struct ring_buffer_event *event = ring ? trace_record_reserve(ring, TRACE_PRINT, size, flags, (int)preempt_count()) : nullptr;
	if (!event)
		return -EBADF;
	struct print_payload *p = (struct print_payload *)ring_buffer_event_data(event);
	p->ip = (unsigned long)&trace_marker_write;
	ssize_t written = (ssize_t)cnt;
	size_t n = cnt;
	// The record is reserved and not yet committed, so the copy must not sleep. With page faults
	// disabled, a user page that is not present makes copy_from_user fail instead of being brought
	// in.
	pagefault_disable();
	long fault = copy_from_user(p->buf, ubuf, cnt);
	pagefault_enable();
	// The reservation is already made and still has to be committed, so it carries a fixed text in
	// place of the partial copy while the caller gets -EFAULT.
	if (fault) {
		memcpy(p->buf, faulted, sizeof(faulted) - 1);
		n = sizeof(faulted) - 1;
		written = -EFAULT;
	}
	unsigned int tt = 0;
	if (tr->marker_event_file && !list_empty(&tr->marker_event_file->triggers)) {
		// The triggers get to see terminated text. This NUL is provisional: the newline step below
		// writes the same position again.
		p->buf[n] = '\0';
		tt = event_triggers_call(tr->marker_event_file, p, event);
	}
	// n is the length of what is in the record, which after a fault is 9 and not cnt. The n == 0
	// test keeps an empty write from reading before the buffer.
	if (n == 0 || p->buf[n - 1] != '\n') {
		p->buf[n] = '\n';
		p->buf[n + 1] = '\0';
		stm_trace(STM_FLAG_TIMESTAMPED, OST_ENTITY_TRACE_MARKER, 0, p->buf, n + 2);
	} else {
		p->buf[n] = '\0';
		stm_trace(STM_FLAG_TIMESTAMPED, OST_ENTITY_TRACE_MARKER, 0, p->buf, n + 1);
	}
	trace_record_commit(ring, event);
	// The remaining trigger work waits until the record is committed, so it does not run inside an
	// open reservation.
	if (tt)
		event_triggers_post_call(tr->marker_event_file, tt);
	if (written > 0)
		*fpos += written;
	return written;
}

ssize_t trace_marker_raw_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos)
{
	struct trace_array *tr = file_array(filp);
	// The first int is the id, so fewer bytes than that cannot form a record. Writes above 3072
	// bytes are refused, while 2000 bytes pass and are cut to 1024 below.
	if (!trace_core_ready || cnt < sizeof(int) || cnt > 3072 || !(tr->option_bits & TRACE_ITER_MARKERS))
		return -EINVAL;
	if (cnt > 1024)
		cnt = 1024;
	static const char faulted[] = "<faulted>";
	size_t size = 12 + cnt;
	// Room for the fault text again: with cnt 4 the sum is 16, but "<faulted>" and its NUL reach
	// from offset 12 to 22.
	if (size < 12 + 13)
		size = 12 + 13;
	unsigned long flags;
	local_save_flags(flags);
	struct ring_buffer *ring = tr->trace_buf.ring;
	struct ring_buffer_event *event =
		ring ? trace_record_reserve(ring, TRACE_RAW_DATA, size, flags, (int)preempt_count()) : nullptr;
	if (!event)
		return -EBADF;
	struct raw_data_payload *p = (struct raw_data_payload *)ring_buffer_event_data(event);
	ssize_t written = (ssize_t)cnt;
	pagefault_disable();
	// One copy fills both fields: the first four bytes become the id and the rest runs on into
	// buf, which follows it directly.
	long fault = copy_from_user(&p->id, ubuf, cnt);
	pagefault_enable();
	if (fault) {
		// An id of -1 marks the record as one whose data could not be read.
		p->id = -1;
		memcpy(p->buf, faulted, sizeof(faulted));
		written = -EFAULT;
	}
	trace_record_commit(ring, event);
	if (written > 0)
		*fpos += written;
	return written;
}

/* The saved command names: pid to slot and back, and a name per slot. */
namespace {

// Minus 2 this gives 32767, the mask for the low 15 bits of a pid, so a masked index is always
// inside the map.
constexpr unsigned int kPidMapSize = 32769;
constexpr u32 kNoSlot = 0xffffffffu;
constexpr unsigned int kMaxSlots = 32768;

// Two maps that check each other. pid_to_slot is indexed by the masked pid and may be stale or
// shared, while slot_to_pid holds the full pid that owns the slot now; a name counts only if both
// agree. Each name takes 16 bytes.
struct cmdline_table {
	u32 pid_to_slot[kPidMapSize];
	u32 *slot_to_pid;
	unsigned int slot_count;
	int last_slot;
	char *names;
};

struct cmdline_table *cmdlines;
// Held while a name is saved or looked up, while a new table is swapped in, and for a whole pass
// over "saved_cmdlines".
raw_spinlock_t cmdline_lock;

struct cmdline_table *cmdline_table_new(unsigned int slots)
{
	auto *t = (struct cmdline_table *)kvzalloc(sizeof(struct cmdline_table), GFP_KERNEL);
	if (!t)
		return nullptr;
	t->slot_to_pid = (u32 *)kvzalloc(slots * sizeof(u32), GFP_KERNEL);
	t->names = (char *)kvzalloc(slots * 16, GFP_KERNEL);
	// Either allocation may have failed; kvfree accepts null, so both can be released without a
	// test.
	if (!t->slot_to_pid || !t->names) {
		kvfree(t->slot_to_pid);
		kvfree(t->names);
		kvfree(t);
		return nullptr;
	}
	// Bytes of 0xff make every u32 equal to kNoSlot, so no pid has a slot and no slot has an
	// owner.
	memset(t->pid_to_slot, 0xff, sizeof(t->pid_to_slot));
	memset(t->slot_to_pid, 0xff, slots * sizeof(u32));
	t->slot_count = slots;
	return t;
}

void cmdline_table_free(struct cmdline_table *t)
{
	if (!t)
		return;
	kvfree(t->slot_to_pid);
	kvfree(t->names);
	kvfree(t);
}

// True means that nothing is left to do, which includes the idle task: pid 0 is not stored, as
// cmdline_lookup answers it by itself. False makes the caller skip trace_taskinfo_pending_clear.
bool cmdline_save(struct task_struct *tsk)
{
	if (!tsk->pid)
		return true;
	// Does not wait for the lock; a name that is missed now can be saved on a later call.
	if (!raw_spin_trylock(&cmdline_lock))
		return false;
	struct cmdline_table *t = cmdlines;
	if (t) {
		unsigned int idx = (unsigned int)tsk->pid & (kPidMapSize - 2);
		u32 slot = t->pid_to_slot[idx];
		if (slot == kNoSlot) {
			// Slots are handed out in a ring: with 4 slots and last_slot 3 the next is 0. The
			// former owner's entry in pid_to_slot is left as it is, and the pid check in
			// lookup_locked recognises it as stale.
			slot = (u32)((t->last_slot + 1) % t->slot_count);
			t->pid_to_slot[idx] = slot;
			t->last_slot = (int)slot;
		}
		t->slot_to_pid[slot] = (u32)tsk->pid;
		memcpy(&t->names[slot * 16], tsk->comm, 16);
	}
	raw_spin_unlock(&cmdline_lock);
	return true;
}

bool tgid_save(struct task_struct *tsk)
{
	if (!tsk->pid)
		return true;
	int *table = __atomic_load_n(&tgid_table, __ATOMIC_ACQUIRE);
	// Pids past the end of the table are not stored and count as not done.
	if (!table || tsk->pid > tgid_table_max)
		return false;
	table[tsk->pid] = tsk->tgid;
	return true;
}

// The caller holds cmdline_lock and provides at least 16 bytes in comm.
void lookup_locked(int pid, char comm[])
{
	struct cmdline_table *t = cmdlines;
	u32 slot = t ? t->pid_to_slot[(unsigned int)pid & (kPidMapSize - 2)] : kNoSlot;
	// Pids 100 and 32868 share index 100, and the one saved last owns the slot. Comparing the full
	// pid gives the other "<...>" instead of a wrong name.
	if (slot != kNoSlot && t->slot_to_pid[slot] == (u32)pid) {
		memcpy(comm, &t->names[slot * 16], 16);
		comm[15] = '\0';
	} else {
		memcpy(comm, "<...>", 6);
	}
}

} // namespace


int trace_cmdlines_alloc(unsigned int slots)
{
	if (!slots) {
		cmdline_table_free(cmdlines);
		cmdlines = nullptr;
		return 0;
	}
	// The new table is built before the lock is taken, because these allocations may sleep. If
	// that fails the old table stays in use; if it succeeds, the names saved so far are dropped.
	struct cmdline_table *t = cmdline_table_new(slots);
	if (!t)
		return -ENOMEM;
	preempt_disable();
	raw_spin_lock(&cmdline_lock);
	struct cmdline_table *old = cmdlines;
	cmdlines = t;
	raw_spin_unlock(&cmdline_lock);
	preempt_enable();
	// Once the swap is made under the lock, no lookup or save can reach the old table, so it is
	// freed outside the lock.
	cmdline_table_free(old);
	return 0;
}

void tracing_record_taskinfo(struct task_struct *task, int flags)
{
	if (!(flags & (TRACE_RECORD_CMDLINE | TRACE_RECORD_TGID)) || !trace_taskinfo_pending_take())
		return;
	// Counts as done only if each requested part was saved; a part that was not asked for counts
	// as saved. If the name fails, the thread group is not tried.
	bool done = (!(flags & TRACE_RECORD_CMDLINE) || cmdline_save(task)) &&
		    (!(flags & TRACE_RECORD_TGID) || tgid_save(task));
	if (done)
		trace_taskinfo_pending_clear();
}

void tracing_record_taskinfo_sched_switch(struct task_struct *prev, struct task_struct *next, int flags)
{
	if (!(flags & (TRACE_RECORD_CMDLINE | TRACE_RECORD_TGID)) || !trace_taskinfo_pending_take())
		return;
	bool done = true;
	if (flags & TRACE_RECORD_CMDLINE)
		done = cmdline_save(prev) && cmdline_save(next);
	if (flags & TRACE_RECORD_TGID)
		done = done && tgid_save(prev) && tgid_save(next);
	if (done)
		trace_taskinfo_pending_clear();
}

void tracing_record_cmdline(struct task_struct *task) { tracing_record_taskinfo(task, TRACE_RECORD_CMDLINE); }

// Pid 0 and negative pids are answered without the lock. comm needs 16 bytes, since a saved name
// is copied at full width.
void cmdline_lookup(int pid, char comm[])
{
	if (!pid) {
		memcpy(comm, "<idle>", 7);
		return;
	}
	if (WARN_ON_ONCE(pid < 0)) {
		memcpy(comm, "<XXX>", 6);
		return;
	}
	preempt_disable();
	raw_spin_lock(&cmdline_lock);
	lookup_locked(pid, comm);
	raw_spin_unlock(&cmdline_lock);
	preempt_enable();
}

int tgid_find(int pid)
{
	int *table = __atomic_load_n(&tgid_table, __ATOMIC_ACQUIRE);
	// 0 stands for unknown, which is also what an entry never saved holds.
	if (!table || pid < 0 || pid > tgid_table_max)
		return 0;
	return table[pid];
}

/* "saved_cmdlines", "saved_cmdlines_size" and "saved_tgids". */
namespace {

// The first used slot at or after p.
u32 *cmdline_used_from(u32 *p)
{
	struct cmdline_table *t = cmdlines;
	for (; t && p < &t->slot_to_pid[t->slot_count]; p++)
		if (*p != kNoSlot)
			return p;
	return nullptr;
}

void *cmdlines_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return cmdline_used_from((u32 *)v + 1);
}

void *cmdlines_start(struct seq_file *m, loff_t *pos)
{
	// The lock is taken before anything can return null, because seq_file calls stop after start
	// in either case. It is held until then, so the pointers into slot_to_pid stay valid between
	// the calls.
	preempt_disable();
	raw_spin_lock(&cmdline_lock);
	if (!cmdlines)
		return nullptr;
	u32 *p = cmdline_used_from(&cmdlines->slot_to_pid[0]);
	// The position counts used slots, not slot numbers: with slots 1, 4 and 7 in use, position 2
	// is slot 7.
	for (loff_t l = 0; p && l < *pos; l++)
		p = cmdline_used_from(p + 1);
	return p;
}

void cmdlines_stop(struct seq_file *m, void *v)
{
	raw_spin_unlock(&cmdline_lock);
	preempt_enable();
}

int cmdlines_show(struct seq_file *m, void *v)
{
	char buf[16];
	int pid = (int)*(u32 *)v;
	// cmdline_lookup would take cmdline_lock a second time and deadlock, as cmdlines_start already
	// holds it.
	lookup_locked(pid, buf);
	seq_printf(m, "%d %s\n", pid, buf);
	return 0;
}

const struct seq_operations cmdlines_seq_ops = { cmdlines_start, cmdlines_stop, cmdlines_next, cmdlines_show };

int cmdlines_open(struct inode *inode, struct file *filp)
{
	int ret = trace_open_check(nullptr);
	if (ret)
		return ret;
	return seq_open(filp, &cmdlines_seq_ops);
}

ssize_t cmdlines_size_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	preempt_disable();
	raw_spin_lock(&cmdline_lock);
	// Formatted into a local buffer under the lock; the copy to user space may sleep and follows
	// after the release.
	int r = scnprintf(buf, sizeof(buf), "%u\n", cmdlines ? cmdlines->slot_count : 0);
	raw_spin_unlock(&cmdline_lock);
	preempt_enable();
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

} // namespace


namespace {

ssize_t cmdlines_size_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	int ret = trace_user_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	// Zero would make trace_cmdlines_alloc drop the table altogether, so it is refused here.
	if (!val || val > kMaxSlots)
		return -EINVAL;
	ret = trace_cmdlines_alloc((unsigned int)val);
	if (ret)
		return ret;
	*ppos += cnt;
	return (ssize_t)cnt;
}

void *tgids_start(struct seq_file *m, loff_t *pos)
{
	int *table = __atomic_load_n(&tgid_table, __ATOMIC_ACQUIRE);
	// The position is the pid itself. Empty entries are skipped and *pos moves to the one found:
	// from 5 with the next entry at 9 it becomes 9, and tgids_next goes on at 10.
	for (loff_t p = *pos; table && p <= tgid_table_max; p++)
		if (table[p]) {
			*pos = p;
			return &table[p];
		}
	return nullptr;
}

void *tgids_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return tgids_start(m, pos);
}

void tgids_stop(struct seq_file *m, void *v) {}

int tgids_show(struct seq_file *m, void *v)
{
	// The entry does not hold its own pid; the distance from the start of the table gives it.
	int pid = (int)((int *)v - tgid_table);
	seq_printf(m, "%d %d\n", pid, *(int *)v);
	return 0;
}

const struct seq_operations tgids_seq_ops = { tgids_start, tgids_stop, tgids_next, tgids_show };

int tgids_open(struct inode *inode, struct file *filp)
{
	int ret = trace_open_check(nullptr);
	if (ret)
		return ret;
	return seq_open(filp, &tgids_seq_ops);
}

} // namespace

const struct file_operations saved_cmdlines_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cmdlines_open,
	.release = seq_release,
};

const struct file_operations saved_cmdlines_size_fops = {
	.llseek = generic_file_llseek,
	.read = cmdlines_size_read,
	.write = cmdlines_size_write,
	.open = trace_open_generic,
};

const struct file_operations saved_tgids_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tgids_open,
	.release = seq_release,
};
