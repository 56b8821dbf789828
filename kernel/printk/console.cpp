// Consoles: the registered list, the choice of the preferred one from "console=", and the
// output loop that writes every new record to them, run by whoever owns console_semaphore.
#include <ombri/console.h>
#include <ombri/barrier.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/semaphore.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <asm/processor.h>

#include "context_placeholder.h"
#include "internal.h"
#define TRACE_EVENT_CREATE
#include <trace/events/printk.h>

#define MAX_CMDLINECONSOLES 8

namespace {

struct preferred_console {
	// An empty name marks the end of the used entries: the loops over the table stop there.
	char name[16];
	int index;
	// Kept as a pointer, not copied: for "console=" it points into the option string, which must
	// outlive the table.
	char *options;
};

preferred_console preferred_consoles[MAX_CMDLINECONSOLES];
// The entry named last, or -1 for none. A console matching this entry gets CON_CONSDEV.
int preferred_index = -1;
bool preferred_found;

// Owning it means owning the consoles. Taken before log_lock and the hand-over lock.
DEFINE_SEMAPHORE(console_semaphore);
int console_owned;
// While set, console_unlock gives the semaphore back without printing and console_trylock fails,
// so records wait in the log until resume_console.
int consoles_suspended;

// While not null, call_console_drivers writes to this console alone, to show it old records that
// the others already had.
struct console *replay_console;
u64 replay_stop_seq;
// Extended text is formatted only while this is above 0.
int extended_console_count;

// Used only by the owner of console_semaphore.
char console_text[CONSOLE_TEXT_MAX];
char console_ext_text[CONSOLE_EXT_MAX];

// The hand-over between a CPU writing to the consoles and one that wants to store and print.
// Innermost of the console locks: nothing is taken under it.
DEFINE_RAW_SPINLOCK(console_handover_lock);
// True only around the driver calls in console_unlock, the one stretch where another CPU may start
// to wait for a hand-over.
bool console_holder_set;
u32 console_holder;
// Set by the waiting CPU and cleared by the holder; the clearing is the signal that
// console_semaphore has changed hands.
bool console_handover_waiting;

bool console_msg_format_syslog;
bool keep_bootcon;

#define LOG_PENDING_WAKEUP 1
#define LOG_PENDING_OUTPUT 2

// The bits are collected per CPU, so several requests made before the irq work runs are served by
// one run.
int log_pending[NR_CPUS];
void log_pending_work_func(struct irq_work *work);
struct irq_work log_pending_work[NR_CPUS];

// Copies at most size - 1 characters and ends them with NUL. The result tells whether all of src
// fitted: with size 16, 15 characters do and 16 do not.
bool copy_name(char *dst, size_t size, const char *src)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = 0;
	return src[n] == 0;
}

} // namespace

struct console *console_drivers;
int console_set_on_cmdline;
bool console_suspend_enabled = true;
bool ignore_loglevel;

void console_lock(void)
{
	down(&console_semaphore);
	if (!consoles_suspended)
		console_owned = 1;
}

// Returns 1 when the semaphore was taken, the reverse of down_trylock, where 0 means success.
int console_trylock(void)
{
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	int busy = down_trylock(&console_semaphore);
	printk_safe_exit_irqrestore(flags);
	if (busy)
		return 0;
	if (consoles_suspended) {
		up(&console_semaphore);
		return 0;
	}
	console_owned = 1;
	return 1;
}

int is_console_locked(void) { return console_owned; }

namespace {

bool have_anytime_console(void)
{
	for (struct console *con = console_drivers; con; con = con->next)
		if ((con->flags & CON_ENABLED) && (con->flags & CON_ANYTIME))
			return true;
	return false;
}

// A higher number is less urgent: with console_loglevel 7, level 6 is printed and level 7 is
// skipped, unless ignore_loglevel is set.
bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

void call_console_drivers(const char *ext_text, size_t ext_len, const char *text, size_t len)
{
	bool online = cpu_online(smp_processor_id());
	for (struct console *con = console_drivers; con; con = con->next) {
		if (replay_console && con != replay_console)
			continue;
		if (!(con->flags & CON_ENABLED) || !con->write)
			continue;
		// On a CPU that is not online, only consoles marked CON_ANYTIME may be called.
		if (!online && !(con->flags & CON_ANYTIME))
			continue;
		if (con->flags & CON_EXTENDED)
			con->write(con, ext_text, (unsigned)ext_len);
		else
			con->write(con, text, (unsigned)len);
	}
}

} // namespace

// Releasing the consoles is also what prints: the owner writes out records up to the log's end
// first. Callers that only want output therefore just take the semaphore and call this.
void console_unlock(void)
{
	if (consoles_suspended) {
		up(&console_semaphore);
		return;
	}

again:
	// With no console usable from this CPU, leave the cursor where it is, so that a later owner
	// prints the records.
	if (!cpu_online(smp_processor_id()) && !have_anytime_console()) {
		console_owned = 0;
		up(&console_semaphore);
		return;
	}

	unsigned long flags;
	for (;;) {
		size_t len = 0, ext_len = 0;
		printk_safe_enter_irqsave(flags);
		raw_spin_lock(&log_lock);
		// The log has overwritten records before they were printed. With the cursor at 100 and the
		// oldest record at 130, the text starts with a notice of 30 dropped messages and printing
		// goes on at 130.
		if (log_console.seq < log_oldest.seq) {
			len = (size_t)scnprintf(console_text, sizeof(console_text),
						"** %llu printk messages dropped **\n",
						(unsigned long long)(log_oldest.seq - log_console.seq));
			log_console = log_oldest;
		}
		// Stays null when only suppressed records are left, which ends the loop just as an empty
		// log does.
		const struct log_record *rec = nullptr;
		while (log_console.seq != log_next.seq) {
			rec = log_record_at(log_console.idx);
			if (!suppress_message_printing(rec->level))
				break;
			log_cursor_advance(&log_console);
			rec = nullptr;
		}
		// Replay ends where the other consoles stopped, also when a skipped record or a
		// dropped-messages jump carried the cursor past that point.
		if (replay_console && log_console.seq >= replay_stop_seq)
			replay_console = nullptr;
		// Leaves the loop with log_lock held and interrupts off; the code after the loop undoes
		// both.
		if (!rec)
			break;

		len += record_format_text(rec, console_msg_format_syslog, printk_time, console_text + len,
					  sizeof(console_text) - len);
		if (extended_console_count)
			ext_len = record_format_ext(rec, log_console.seq, console_ext_text, sizeof(console_ext_text));
		// The record is already formatted into the console buffers, so log_lock can be dropped
		// during the slow driver calls, and a CPU taking over starts at the next record.
		log_cursor_advance(&log_console);
		raw_spin_unlock(&log_lock);

		raw_spin_lock(&console_handover_lock);
		console_holder = printk_caller_id();
		console_holder_set = true;
		raw_spin_unlock(&console_handover_lock);

		if (cpu_online(smp_processor_id()))
			trace_console_rcuidle(console_text, len);
		call_console_drivers(console_ext_text, ext_len, console_text, len);

		// Reading the waiting flag and clearing console_holder_set under one lock settles the
		// matter: a CPU that comes later sees no holder and does not start to wait.
		raw_spin_lock(&console_handover_lock);
		bool waiter = console_handover_waiting;
		console_holder_set = false;
		raw_spin_unlock(&console_handover_lock);
		if (waiter) {
			// The waiter owns console_semaphore now and goes on printing.
			console_handover_waiting = false;
			// Return without up(): the semaphore stays taken on behalf of the waiter, and giving
			// it back here would let a second owner in.
			printk_safe_exit_irqrestore(flags);
			return;
		}
		printk_safe_exit_irqrestore(flags);
	}

	// Cleared before the semaphore is released, since afterwards it could wipe out the mark of the
	// next owner.
	console_owned = 0;
	raw_spin_unlock(&log_lock);
	up(&console_semaphore);
	// A record stored after the check above found the semaphore taken and left the
	// printing to us.
	raw_spin_lock(&log_lock);
	bool retry = log_console.seq != log_next.seq;
	raw_spin_unlock(&log_lock);
	printk_safe_exit_irqrestore(flags);
	// If the trylock fails, either another CPU owns the consoles and prints the record itself, or
	// they are suspended and it waits for the resume.
	if (retry && console_trylock())
		goto again;
}

// Returns 1 when the caller owns the consoles, by a free semaphore or by hand-over from the CPU
// now printing, and must then call console_unlock. This passes the printing on, so one CPU need
// not write everybody's records.
int console_trylock_or_wait(void)
{
	if (console_trylock())
		return 1;

	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&console_handover_lock);
	u32 me = printk_caller_id();
	// Only one CPU may wait, and only while a holder is inside the driver calls, as only then will
	// the flag be looked at. A holder that gets here again from its own driver call must not wait
	// for itself, or it would spin forever.
	if (console_handover_waiting || !console_holder_set || console_holder == me) {
		raw_spin_unlock(&console_handover_lock);
		printk_safe_exit_irqrestore(flags);
		return 0;
	}
	console_handover_waiting = true;
	raw_spin_unlock(&console_handover_lock);
	// Ends when the holder finishes the record it is writing; interrupts stay off for that long.
	while (READ_ONCE(console_handover_waiting))
		cpu_relax();
	printk_safe_exit_irqrestore(flags);
	// The holder left console_semaphore taken for us.
	console_owned = 1;
	return 1;
}

// Taking the semaphore makes sure that no driver write is under way when the flag changes.
void console_stop(struct console *co)
{
	console_lock();
	co->flags &= ~CON_ENABLED;
	console_unlock();
}

// The cursor is shared by all consoles, so records printed while this one was stopped are not
// repeated for it.
void console_start(struct console *co)
{
	console_lock();
	co->flags |= CON_ENABLED;
	console_unlock();
}

namespace {

bool console_listed(struct console *co)
{
	for (struct console *c = console_drivers; c; c = c->next)
		if (c == co)
			return true;
	return false;
}


} // namespace

// First decides whether the console is wanted, from the preferred entries or as a default, then
// links it, and lets console_unlock print to it. A console that is not wanted is left unlinked.
void register_console(struct console *co)
{
	if (console_listed(co)) {
		printk(KERN_WARNING "console '%s%d' already registered\n", co->name, co->index);
		return;
	}
	struct console *bcon = console_drivers && (console_drivers->flags & CON_BOOT) ? console_drivers : nullptr;
	// Boot consoles are accepted only while the list holds nothing but boot consoles.
	if (console_drivers && (co->flags & CON_BOOT)) {
		for (struct console *c = console_drivers; c; c = c->next) {
			if (!(c->flags & CON_BOOT)) {
				printk(KERN_INFO "printk: Too late to register bootconsole %s%d\n", co->name, co->index);
				return;
			}
		}
	}

	// Looked at again while a boot console heads the list, so that its own registration does not
	// count as the final choice.
	if (!preferred_found || bcon || !console_drivers)
		preferred_found = preferred_consoles[0].name[0] != 0;

	// With no preferred entry, a console is enabled by default if its setup succeeds. The first
	// one with a device becomes the preferred one and ends this defaulting.
	if (!preferred_found) {
		if (co->index < 0)
			co->index = 0;
		if (!co->setup || co->setup(co, nullptr) == 0) {
			co->flags |= CON_ENABLED;
			if (co->device) {
				co->flags |= CON_CONSDEV;
				preferred_found = true;
			}
		}
	}

	for (int i = 0; i < MAX_CMDLINECONSOLES && preferred_consoles[i].name[0]; i++) {
		preferred_console *c = &preferred_consoles[i];
		if (co->match && co->match(co, c->name, c->index, c->options) == 0) {
			// The driver recognised the entry in its own way.
		} else {
			if (strcmp(c->name, co->name) != 0)
				continue;
			// A negative index accepts the entry's number: for ttyS1, a ttyS console with index -1
			// becomes 1, while one with index 0 is passed over.
			if (co->index >= 0 && co->index != c->index)
				continue;
			if (co->index < 0)
				co->index = (short)c->index;
			if (co->setup && co->setup(co, c->options) != 0)
				break;
		}
		co->flags |= CON_ENABLED;
		// Other entries enable their console too, but only the one named last makes it the
		// preferred one.
		if (i == preferred_index) {
			co->flags |= CON_CONSDEV;
			preferred_found = true;
		}
		break;
	}

	if (!(co->flags & CON_ENABLED))
		return;

	// True for a preferred console that is not itself a boot console. The boot console has already
	// shown the old records, so they are not replayed.
	bool real_takes_over = bcon && (co->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV;
	if (real_takes_over)
		co->flags &= ~CON_PRINTBUFFER;

	console_lock();
	// The CON_CONSDEV console stays at the head: a new one takes the flag from the old head, and
	// others go in second place.
	if ((co->flags & CON_CONSDEV) || !console_drivers) {
		co->next = console_drivers;
		console_drivers = co;
		if (co->next)
			co->next->flags &= ~CON_CONSDEV;
	} else {
		co->next = console_drivers->next;
		console_drivers->next = co;
	}
	if (co->flags & CON_EXTENDED)
		extended_console_count++;
	// Replay for the new console alone: with log_syslog at 480 and log_console at 500, the cursor
	// goes back to 480, records 480 to 499 go only to co, and from 500 on every console is served
	// again. The printing itself happens in console_unlock.
	if (co->flags & CON_PRINTBUFFER) {
		unsigned long flags;
		printk_safe_enter_irqsave(flags);
		raw_spin_lock(&log_lock);
		replay_stop_seq = log_console.seq;
		log_console = log_syslog;
		replay_console = co;
		raw_spin_unlock(&log_lock);
		printk_safe_exit_irqrestore(flags);
	}
	console_unlock();
	console_sysfs_notify();

	// Printed before the boot consoles are removed, so that they can still show which console
	// takes over.
	printk(KERN_INFO "printk: %sconsole [%s%d] enabled\n", co->flags & CON_BOOT ? "boot" : "", co->name,
	       co->index);

	if (real_takes_over && !keep_bootcon) {
		for (struct console *c = console_drivers, *next; c; c = next) {
			next = c->next;
			if (c->flags & CON_BOOT)
				unregister_console(c);
		}
	}
}

// Returns 0 when the console was unlinked and 1 when it was not in the list. It is disabled in
// both cases.
int unregister_console(struct console *co)
{
	printk(KERN_INFO "printk: %sconsole [%s%d] disabled\n", co->flags & CON_BOOT ? "boot" : "", co->name,
	       co->index);
	int res = 1;
	console_lock();
	for (struct console **link = &console_drivers; *link; link = &(*link)->next) {
		if (*link != co)
			continue;
		*link = co->next;
		if (co->flags & CON_EXTENDED)
			extended_console_count--;
		res = 0;
		break;
	}
	// The new head inherits the preferred mark, keeping the rule that the preferred console comes
	// first.
	if (!res && (co->flags & CON_CONSDEV) && console_drivers)
		console_drivers->flags |= CON_CONSDEV;
	co->flags &= ~CON_ENABLED;
	// Otherwise the other consoles would stay silent until the cursor reached replay_stop_seq.
	if (replay_console == co)
		replay_console = nullptr;
	console_unlock();
	console_sysfs_notify();
	return res;
}

namespace {

// The last call decides the preferred console: ttyS0 and then tty0 leaves preferred_index at 1. A
// new entry beyond the eighth gets -E2BIG and changes nothing.
int __add_preferred_console(const char *name, int idx, char *options)
{
	int i;
	for (i = 0; i < MAX_CMDLINECONSOLES && preferred_consoles[i].name[0]; i++) {
		preferred_console *c = &preferred_consoles[i];
		// A repeated entry becomes the preferred one again but keeps the options it was first
		// given.
		if (strcmp(c->name, name) == 0 && c->index == idx) {
			preferred_index = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	preferred_index = i;
	preferred_console *c = &preferred_consoles[i];
	copy_name(c->name, sizeof(c->name), name);
	c->options = options;
	c->index = idx;
	return 0;
}



int console_msg_format_setup(char *str)
{
	if (strcmp(str, "syslog") == 0)
		console_msg_format_syslog = true;
	if (strcmp(str, "default") == 0)
		console_msg_format_syslog = false;
	return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

int console_suspend_disable(char *str)
{
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);

int ignore_loglevel_setup(char *str)
{
	ignore_loglevel = true;
	printk(KERN_INFO "printk: debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

int keep_bootcon_setup(char *str)
{
	keep_bootcon = true;
	printk(KERN_INFO "printk: debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

} // namespace

// The "console=" option: a name with its index, and the line settings after a comma.
int console_setup(char *str)
{
	// Four bytes more than a table name, for the "ttyS" put before a bare number.
	char buf[sizeof(preferred_consoles[0].name) + 4];
	if (!str || !str[0] || strcmp(str, "null") == 0) {
		__add_preferred_console("ttynull", 0, nullptr);
		return 1;
	}
	// A bare number means a serial port: "0,9600" is read as "ttyS0,9600".
	if (str[0] >= '0' && str[0] <= '9') {
		memcpy(buf, "ttyS", 4);
		copy_name(buf + 4, sizeof(buf) - 4, str);
	} else {
		copy_name(buf, sizeof(buf), str);
	}
	// Cuts the caller's string in place; options then points just behind the comma, or is null
	// without one.
	char *options = strchr(str, ',');
	if (options)
		*options++ = 0;
	// The copy was made before the cut: end it at the same comma.
	char *comma = strchr(buf, ',');
	if (comma)
		*comma = 0;
	// Splits the name at its first digit: "ttyS1" gives "ttyS" and index 1. A name without digits
	// gets index 0.
	char *s = buf;
	while (*s && !(*s >= '0' && *s <= '9') && *s != ',')
		s++;
	int idx = (int)simple_strtoul(s, nullptr, 10);
	*s = 0;
	__add_preferred_console(buf, idx, options);
	console_set_on_cmdline = 1;
	return 1;
}
__setup("console=", console_setup);

int add_preferred_console(const char *name, int idx, char *options)
{
	return __add_preferred_console(name, idx, options);
}

void console_unblank(void)
{
	// An oops cannot be told from other callers yet; once it can, it only tries the lock.
	console_lock();
	console_owned = 1;
	for (struct console *c = console_drivers; c; c = c->next)
		if ((c->flags & CON_ENABLED) && c->unblank)
			c->unblank();
	console_unlock();
}

void console_flush_on_panic(int mode)
{
	(void)console_trylock();
	console_owned = 1;
	if (mode == CONSOLE_REPLAY_ALL) {
		unsigned long flags;
		printk_safe_enter_irqsave(flags);
		raw_spin_lock(&log_lock);
		// With the cursor at the oldest record still held, console_unlock prints the whole log
		// once more.
		log_console = log_oldest;
		raw_spin_unlock(&log_lock);
		printk_safe_exit_irqrestore(flags);
	}
	console_unlock();
}

// The preferred console heads the list and is asked first; null means that no console offered a
// driver.
struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;
	console_lock();
	for (struct console *c = console_drivers; c; c = c->next) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_unlock();
	return driver;
}

void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	// Printed before consoles_suspended is set, while console_unlock still writes to the consoles.
	printk(KERN_INFO "printk: Suspending console(s) (use no_console_suspend to debug)\n");
	console_lock();
	consoles_suspended = 1;
	up(&console_semaphore);
}

void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	// The flag must be cleared before console_unlock, which then prints what was stored during the
	// suspend.
	down(&console_semaphore);
	consoles_suspended = 0;
	console_unlock();
}

namespace {

void log_pending_work_func(struct irq_work *work)
{
	// Takes all bits in one step, so a request arriving after this is kept for the next run.
	int pending = __atomic_full(__atomic_exchange_n(&log_pending[smp_processor_id()], 0, __ATOMIC_SEQ_CST));
	if ((pending & LOG_PENDING_OUTPUT) && console_trylock())
		console_unlock();
	if (pending & LOG_PENDING_WAKEUP)
		wake_up_interruptible(&log_readers_wait);
}

void queue_log_pending(int bit)
{
	// Before the per-CPU data is ready the request is dropped; the records themselves stay in the
	// log.
	if (!printk_percpu_data_ready)
		return;
	unsigned int cpu = smp_processor_id();
	struct irq_work *w = &log_pending_work[cpu];
	if (!w->func)
		init_irq_work(w, log_pending_work_func);
	// The bit goes in before the work is queued, so that the work finds it when it runs.
	__atomic_full(__atomic_fetch_or(&log_pending[cpu], bit, __ATOMIC_SEQ_CST));
	irq_work_queue(w);
}

} // namespace

DECLARE_WAIT_QUEUE_HEAD(log_readers_wait);

// printk may run under the scheduler's or a wait queue's own locks: the wake-up waits for
// the CPU's log work instead of taking them here.
void wake_up_klogd(void)
{
	if (waitqueue_active(&log_readers_wait))
		queue_log_pending(LOG_PENDING_WAKEUP);
}

void console_output_defer(void) { queue_log_pending(LOG_PENDING_OUTPUT); }

// Weak, so that an image without these symbols still links; their addresses are then null and
// in_init_memory answers false.
extern "C" char __init_begin[] __attribute__((weak));
extern "C" char __init_end[] __attribute__((weak));

namespace {

// A boot console that lives in memory freed after boot would be called after it is gone.
bool in_init_memory(const void *p)
{
	const char *begin = __init_begin, *end = __init_end;
	return begin && (const char *)p >= begin && (const char *)p < end;
}

} // namespace

// Boot consoles in init memory must go before that memory is freed.
int printk_late_init(void)
{
	for (struct console *c = console_drivers, *next; c; c = next) {
		next = c->next;
		if (!(c->flags & CON_BOOT))
			continue;
		// The structure, its callbacks and its data can each lie in init memory on their own, so
		// each is tested.
		if (in_init_memory(c) || in_init_memory((const void *)c->write) ||
		    in_init_memory((const void *)c->read) || in_init_memory((const void *)c->device) ||
		    in_init_memory((const void *)c->unblank) || in_init_memory(c->data)) {
			printk(KERN_WARNING "printk: bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
			       c->name, c->index);
			unregister_console(c);
		}
	}
	return 0;
}
late_initcall(printk_late_init);

#ifdef OMBRI_HOST
// Forgets the consoles without unregistering them and makes the semaphore free whatever its state
// was. The log cursors are left alone.
void console_boot_options_reset(void)
{
	memset(preferred_consoles, 0, sizeof(preferred_consoles));
	preferred_index = -1;
	preferred_found = false;
	console_set_on_cmdline = 0;
	console_drivers = nullptr;
	replay_console = nullptr;
	extended_console_count = 0;
	console_msg_format_syslog = false;
	keep_bootcon = false;
	ignore_loglevel = false;
	console_suspend_enabled = true;
	consoles_suspended = 0;
	console_owned = 0;
	sema_init(&console_semaphore, 1);
}
#endif
