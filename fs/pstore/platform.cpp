// The persistent store's core: one backend's registration, the kernel-log dumper that
// copies the log's newest lines into it at an oops or panic, and the console front end.
#define MODULE_PARAM_PREFIX "pstore."

#include "internal.h"

#include <ombri/console.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/module.h>
#include <ombri/moduleparam.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/uaccess.h>
#include <ombri/workqueue.h>

#undef pr_fmt
#define pr_fmt(fmt) "pstore: " fmt

// Null while no backend is registered. It changes under psinfo_lock, but the front ends and the
// work item read it without the lock, so each takes one copy and tests that.
struct pstore_info *pstore_backend;
char *pstore_backend_name;
unsigned long pstore_kmsg_bytes = PSTORE_DEFAULT_KMSG_BYTES;
// Milliseconds between timer runs; a negative value means no timer.
int pstore_update_ms = -1;

namespace {

char *compress;
// "pstore.backend=": only the backend of that name may register.
char *backend_param;
module_param_named(update_ms, pstore_update_ms, int, 0600);
// No compressor is built in: the name is taken and the dump path stays uncompressed.
module_param(compress, charp, 0444);
module_param_named(backend, backend_param, charp, 0444);

DEFINE_SPINLOCK(psinfo_lock);
int pstore_oops_count;
// Set by pstore_dump and cleared by the timer, because a dump is no place to sleep on read_mutex
// and create files.
int pstore_new_oops;

const char *const pstore_type_names[] = {
	"dmesg", "mce", "console", "ftrace", "rtas", "powerpc-ofw", "powerpc-common", "pmsg", "powerpc-opal",
};
static_assert(ARRAY_SIZE(pstore_type_names) == PSTORE_TYPE_MAX, "one word per type");

const char *reason_word(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_SHUTDOWN:
		return "Shutdown";
	default:
		return "Unknown";
	}
}

// Whether a panic or an NMI must not wait for the buffer: whoever holds it may never give
// it back.
bool pstore_cannot_block_path(enum kmsg_dump_reason reason)
{
	if (in_nmi())
		return true;
	return reason == KMSG_DUMP_PANIC || reason == KMSG_DUMP_EMERG;
}

// Writes the log backwards in parts: each turn puts a header and as many of the newest unread
// lines as fit into psi->buf and hands that to the backend. buf_lock guards this one buffer for
// the whole dump.
void pstore_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	struct pstore_info *psi = pstore_backend;
	if (!psi)
		return;
	const char *why = reason_word(reason);

	if (down_trylock(&psi->buf_lock)) {
		if (pstore_cannot_block_path(reason)) {
			pr_err("dump skipped in %s path: may corrupt error record\n", in_nmi() ? "NMI" : why);
			return;
		}
		if (down_interruptible(&psi->buf_lock)) {
			pr_err("could not grab semaphore?!\n");
			return;
		}
	}

	pstore_oops_count++;
	unsigned long total = 0;
	unsigned int part = 1;
	// The budget counts bytes offered, even when write fails, so a refusing backend cannot keep
	// the loop going. With a budget of 10000 and parts of 4096 bytes, the total runs 4096, 8192,
	// 12288 and three parts are made.
	while (total < pstore_kmsg_bytes) {
		struct pstore_record record;
		pstore_record_init(&record, psi);
		record.type = PSTORE_TYPE_DMESG;
		record.count = pstore_oops_count;
		record.reason = reason;
		record.part = part;
		record.buf = psi->buf;

		int hsize = snprintf(psi->buf, psi->bufsize, "%s#%d Part%u\n", why, pstore_oops_count, part);
		if (hsize < 0)
			break;
		// snprintf returns the length it wanted, not the length it stored, so the offset is held
		// inside the buffer. The log text then starts on the header's terminating zero.
		size_t header = min_t(size_t, (size_t)hsize, psi->bufsize ? psi->bufsize - 1 : 0);
		size_t len = 0;
		if (!kmsg_dump_get_buffer(dumper, true, psi->buf + header, psi->bufsize - header, &len))
			break;
		record.size = (ssize_t)(header + len);
		int ret = psi->write(&record);
		if (ret == 0 && reason == KMSG_DUMP_OOPS && pstore_is_mounted())
			pstore_new_oops = 1;
		total += (unsigned long)record.size;
		part++;
	}
	up(&psi->buf_lock);
}

struct kmsg_dumper pstore_dumper = {
	.dump = pstore_dump,
};

// Wraps the caller's text without copying it, so neither psi->buf nor buf_lock is needed here.
void pstore_console_write(struct console *con, const char *s, unsigned int c)
{
	struct pstore_info *psi = pstore_backend;
	if (!c || !psi)
		return;
	struct pstore_record record;
	pstore_record_init(&record, psi);
	record.type = PSTORE_TYPE_CONSOLE;
	record.buf = const_cast<char *>(s);
	record.size = c;
	psi->write(&record);
}

struct console pstore_console = {
	.name = "pstore",
	.write = pstore_console_write,
	.flags = CON_PRINTBUFFER | CON_ENABLED | CON_ANYTIME,
	.index = -1,
};

// Stands in for a backend without its own write_user. The record must arrive with its size set and
// no buffer; the kernel copy lives just for the write, and the pointer is cleared before
// returning. Success gives the byte count, not 0.
int pstore_default_write_user(struct pstore_record *record, const char __user *buf)
{
	if (record->buf)
		return -EINVAL;
	size_t n = record->size > 0 ? (size_t)record->size : 0;
	record->buf = static_cast<char *>(kmalloc(n ?: 1, GFP_KERNEL));
	if (!record->buf)
		return -ENOMEM;
	int ret = 0;
	if (copy_from_user(record->buf, buf, n))
		ret = -EFAULT;
	else
		ret = record->psi->write(record);
	kfree(record->buf);
	record->buf = nullptr;
	return ret ? ret : (int)n;
}

void pstore_timefunc(struct timer_list *unused);
DEFINE_TIMER(pstore_timer, pstore_timefunc);

void pstore_dowork(struct work_struct *work)
{
	struct pstore_info *psi = pstore_backend;
	// Quiet, because a repeated pass reads the old records again and meets -EEXIST for those that
	// already have files.
	if (psi)
		pstore_get_backend_records(psi, true);
}
DECLARE_WORK(pstore_work, pstore_dowork);

void pstore_timefunc(struct timer_list *unused)
{
	if (pstore_new_oops) {
		pstore_new_oops = 0;
		// A timer callback must not sleep, and loading takes a mutex and allocates with
		// GFP_KERNEL.
		schedule_work(&pstore_work);
	}
	// The interval is read anew at each run. A negative value ends the chain, and then only
	// pstore_register starts it again.
	if (pstore_update_ms >= 0)
		mod_timer(&pstore_timer, jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms));
}

} // namespace

void pstore_record_init(struct pstore_record *record, struct pstore_info *psi)
{
	// Clearing the whole record also leaves buf null, which pstore_default_write_user insists on.
	memset(record, 0, sizeof(*record));
	record->psi = psi;
	ktime_get_real_ts64(&record->time);
}

const char *pstore_type_to_name(enum pstore_type_id type)
{
	// The cast turns a negative value into a large one, so one comparison covers both ends.
	if ((unsigned int)type < PSTORE_TYPE_MAX)
		return pstore_type_names[type];
	WARN_ON_ONCE(1);
	return "unknown";
}

enum pstore_type_id pstore_name_to_type(const char *name)
{
	for (int i = 0; i < PSTORE_TYPE_MAX; i++)
		if (!strcmp(pstore_type_names[i], name))
			return (enum pstore_type_id)i;
	return PSTORE_TYPE_MAX;
}

void pstore_set_kmsg_bytes(int bytes)
{
	pstore_kmsg_bytes = (unsigned long)bytes;
}

void pstore_set_backend_param_for_tests(char *name)
{
	backend_param = name;
}

void pstore_dump_for_tests(enum kmsg_dump_reason reason)
{
	pstore_dumper.active = true;
	kmsg_dump_rewind(&pstore_dumper);
	pstore_dump(&pstore_dumper, reason);
	pstore_dumper.active = false;
}

int pstore_register(struct pstore_info *psi)
{
	if (backend_param && strcmp(backend_param, psi->name)) {
		pr_warn("ignoring unexpected backend '%s'\n", psi->name);
		return -EPERM;
	}
	if (!psi->flags) {
		pr_warn("backend '%s' must support at least one frontend\n", psi->name);
		return -EINVAL;
	}
	if (!psi->read || !psi->write) {
		pr_warn("backend '%s' must implement read() and write()\n", psi->name);
		return -EINVAL;
	}

	spin_lock(&psinfo_lock);
	if (pstore_backend) {
		pr_warn("backend '%s' already loaded: ignoring '%s'\n", pstore_backend->name, psi->name);
		spin_unlock(&psinfo_lock);
		return -EBUSY;
	}
	// Filled in before the backend is published, since write_pmsg calls it without a test.
	if (!psi->write_user)
		psi->write_user = pstore_default_write_user;
	pstore_backend = psi;
	mutex_init(&psi->read_mutex);
	sema_init(&psi->buf_lock, 1);
	spin_unlock(&psinfo_lock);

	if (psi->owner && !try_module_get(psi->owner)) {
		pstore_unregister(psi);
		return -EINVAL;
	}

	// From here the backend's open and read may run, so it must be fully set up before it
	// registers.
	if (pstore_is_mounted())
		pstore_get_backend_records(psi, false);

	if (psi->flags & PSTORE_FLAGS_DMESG) {
		pstore_dumper.max_reason = (enum kmsg_dump_reason)psi->max_reason;
		kmsg_dump_register(&pstore_dumper);
	}
	if (psi->flags & PSTORE_FLAGS_CONSOLE)
		register_console(&pstore_console);
	// The function-trace front end is not built: its flag starts nothing.
	if (psi->flags & PSTORE_FLAGS_PMSG)
		pstore_register_pmsg();

	if (pstore_update_ms >= 0)
		mod_timer(&pstore_timer, jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms));

	pstore_backend_name = const_cast<char *>(psi->name);
	pr_info("Registered %s as persistent store backend\n", psi->name);
	// The module reference is held just for the setup above.
	if (psi->owner)
		module_put(psi->owner);
	return 0;
}

void pstore_unregister(struct pstore_info *psi)
{
	if (psi != pstore_backend)
		return;
	// The order matters: the negative value keeps a running callback from arming the timer again,
	// and the work is flushed once no timer can queue more of it.
	pstore_update_ms = -1;
	del_timer_sync(&pstore_timer);
	flush_work(&pstore_work);

	if (psi->flags & PSTORE_FLAGS_PMSG)
		pstore_unregister_pmsg();
	if (psi->flags & PSTORE_FLAGS_CONSOLE)
		unregister_console(&pstore_console);
	if (psi->flags & PSTORE_FLAGS_DMESG)
		kmsg_dump_unregister(&pstore_dumper);

	spin_lock(&psinfo_lock);
	pstore_backend = nullptr;
	pstore_backend_name = nullptr;
	spin_unlock(&psinfo_lock);
}

void pstore_load_backend_records(struct pstore_info *psi, struct dentry *root, bool quiet)
{
	constexpr int kMaxRecords = 65536;
	if (!psi || !root)
		return;
	mutex_lock(&psi->read_mutex);
	if (psi->open && psi->open(psi)) {
		mutex_unlock(&psi->read_mutex);
		return;
	}
	int failed = 0;
	int stop_loop = kMaxRecords;
	for (; stop_loop; stop_loop--) {
		auto *record = static_cast<struct pstore_record *>(kzalloc(sizeof(struct pstore_record), GFP_KERNEL));
		if (!record) {
			pr_err("out of memory creating record\n");
			break;
		}
		pstore_record_init(record, psi);
		record->size = psi->read(record);
		// Zero ends the pass just as an error does, so a backend has to step over an empty zone
		// itself.
		if (record->size <= 0) {
			kfree(record->buf);
			kfree(record);
			break;
		}
		int rc = pstore_fs_add_record(root, record);
		// A record that was added stays with the file system; one that was refused is still owned
		// here, buffer included.
		if (rc) {
			kfree(record->buf);
			kfree(record);
			if (rc != -EEXIST || !quiet)
				failed++;
		}
	}
	if (psi->close)
		psi->close(psi);
	mutex_unlock(&psi->read_mutex);

	if (failed)
		pr_warn("failed to create %d record(s) from '%s'\n", failed, psi->name);
	// The count reaches zero only if all 65536 turns gave a record; a break leaves it above zero.
	if (!stop_loop)
		pr_err("looping? Too many records seen from '%s'\n", psi->name);
}

int pstore_init(void)
{
	return pstore_init_fs();
}

late_initcall(pstore_init);
