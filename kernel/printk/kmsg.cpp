// The log's readers outside the console: the kmsg device (one structured record per read,
// writes become records), the syslog call (rendered text from one shared cursor) and the
// dumpers that copy the log out on panic, oops or shutdown.
#include <ombri/capability.h>
#include <ombri/console.h>
#include <ombri/errno.h>
#include <ombri/fcntl.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kmsg_dump.h>
#include <ombri/kstrtox.h>
#include <ombri/mutex.h>
#include <ombri/pid.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/sysctl.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <uapi/ombri/syslog.h>

#include "internal.h"

unsigned int devkmsg_log;
// Text form of devkmsg_log for the sysctl; the two must agree, so a rejected word puts both back.
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";
int dmesg_restrict;
bool always_kmsg_dump;

namespace {

// Every cursor move happens here: the log lock with interrupts off, in a printk-safe section.
class log_locked {
public:
	// Interrupts go off and the printk-safe section starts before the lock is taken; a printk from
	// an interrupt could otherwise spin on a lock its own CPU holds. The destructor undoes the
	// steps in reverse.
	log_locked()
	{
		printk_safe_enter_irqsave(flags_);
		raw_spin_lock(&log_lock);
	}
	~log_locked()
	{
		raw_spin_unlock(&log_lock);
		printk_safe_exit_irqrestore(flags_);
	}
	// A copied guard would unlock and restore the flags a second time.
	log_locked(const log_locked &) = delete;
	log_locked &operator=(const log_locked &) = delete;

private:
	unsigned long flags_;
};

// Moves a cursor whose record was overwritten to the oldest one still stored. Its index may point
// into the middle of a newer record by then, so it must not be followed before this check. Needs
// the log lock.
void fix_behind(struct log_cursor *c)
{
	if (c->seq < log_oldest.seq)
		*c = log_oldest;
}

// ---- the kmsg device ----

struct kmsg_reader {
	struct log_cursor cursor;
	struct ratelimit_state rs;
	// Serialises the readers of one open file, who share buf. The cursor is guarded by log_lock
	// instead, since seek and poll use it without this mutex.
	struct mutex lock;
	char buf[CONSOLE_EXT_MAX];
};

// Sets the mode from the word that str begins with and returns that word's length, so a caller can
// check what follows it. Trailing text is not rejected here, and devkmsg_log has already changed
// when the caller looks at it.
int devkmsg_parse(const char *str)
{
	// "ratelimit" is 0 because it means neither bit is set; devkmsg_write then asks ___ratelimit.
	static const struct {
		const char *name;
		unsigned int mode;
	} modes[] = {{"on", DEVKMSG_LOG_ON}, {"off", DEVKMSG_LOG_OFF}, {"ratelimit", 0}};
	for (auto &m : modes) {
		size_t n = strlen(m.name);
		if (strncmp(str, m.name, n) == 0) {
			devkmsg_log = m.mode;
			return (int)n;
		}
	}
	return -EINVAL;
}

int check_syslog_permissions(int type, int source);

// A write-only open skips the syslog permission check; an open that can read must pass the one for
// reading the whole log. Each open file starts at the oldest record and has a write limit of its
// own.
int devkmsg_open(struct inode *, struct file *file)
{
	if (devkmsg_log & DEVKMSG_LOG_OFF)
		return -EPERM;
	if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
		int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
		if (err)
			return err;
	}
	auto *r = (struct kmsg_reader *)kmalloc(sizeof(struct kmsg_reader), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	ratelimit_state_init(&r->rs, 5 * HZ, DEFAULT_RATELIMIT_BURST);
	// Leaves the report of dropped writes to devkmsg_release, which prints the count in rs.missed.
	ratelimit_set_flags(&r->rs, RATELIMIT_MSG_ON_RELEASE);
	mutex_init(&r->lock);
	{
		log_locked g;
		r->cursor = log_oldest;
	}
	file->private_data = r;
	return 0;
}

int devkmsg_release(struct inode *, struct file *file)
{
	auto *r = (struct kmsg_reader *)file->private_data;
	if (!r)
		return 0;
	if (r->rs.missed)
		printk(KERN_WARNING "printk: %s: %d output lines suppressed due to ratelimiting\n",
		       current->comm, r->rs.missed);
	kfree(r);
	return 0;
}

// Waits with the lock dropped, formats the record into r->buf under the lock, then copies it out.
// The cursor has already moved when count is checked, so a buffer too small for the record yields
// -EINVAL and the next read gets the following record.
ssize_t devkmsg_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *r = (struct kmsg_reader *)file->private_data;
	if (!r)
		return -EBADF;
	int err = mutex_lock_interruptible(&r->lock);
	if (err)
		return err;
	ssize_t ret;
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&log_lock);
	// The wake-up condition is read without the lock, so the test is repeated under it before a
	// record is touched.
	while (r->cursor.seq == log_next.seq) {
		raw_spin_unlock(&log_lock);
		printk_safe_exit_irqrestore(flags);
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		if (wait_event_interruptible(log_readers_wait, READ_ONCE(r->cursor.seq) != READ_ONCE(log_next.seq))) {
			ret = -ERESTARTSYS;
			goto out;
		}
		printk_safe_enter_irqsave(flags);
		raw_spin_lock(&log_lock);
	}
	if (r->cursor.seq < log_oldest.seq) {
		// Records were overwritten before this reader saw them: say so once.
		r->cursor = log_oldest;
		raw_spin_unlock(&log_lock);
		printk_safe_exit_irqrestore(flags);
		ret = -EPIPE;
		goto out;
	}
	{
		// The block gives len a scope of its own: C++ refuses a goto that jumps over an
		// initialisation into its scope.
		size_t len = record_format_ext(log_record_at(r->cursor.idx), r->cursor.seq, r->buf, sizeof(r->buf));
		log_cursor_advance(&r->cursor);
		raw_spin_unlock(&log_lock);
		printk_safe_exit_irqrestore(flags);
		if (len > count)
			ret = -EINVAL;
		else if (copy_to_user(buf, r->buf, len))
			ret = -EFAULT;
		else
			ret = (ssize_t)len;
	}
out:
	mutex_unlock(&r->lock);
	return ret;
}

// Returns the full length also when the mode is off or the limiter drops the text, so the writer
// sees success. More than LOG_LINE_MAX bytes fail with -EINVAL before that.
ssize_t devkmsg_write(struct kiocb *iocb, struct iov_iter *from)
{
	auto *r = (struct kmsg_reader *)iocb->ki_filp->private_data;
	size_t len = iov_iter_count(from);
	if (!r || len > LOG_LINE_MAX)
		return -EINVAL;
	if (devkmsg_log & DEVKMSG_LOG_OFF)
		return (ssize_t)len;
	if (!(devkmsg_log & DEVKMSG_LOG_ON) && !___ratelimit(&r->rs, current->comm))
		return (ssize_t)len;

	// One more byte than the text for the newline that ends the record: a write is a whole
	// record, never a fragment left waiting for the next message to be seen.
	char *buf = (char *)kmalloc(len + 2, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (!copy_from_iter_full(buf, len, from)) {
		kfree(buf);
		return -EFAULT;
	}
	// The formatted text holds LOG_LINE_MAX - 1 bytes; its newline must fit among them, or
	// the cut text would wait as a fragment.
	size_t end = min_t(size_t, len, LOG_LINE_MAX - 2);
	// A 5-byte "hello" gets its newline at index 5 and the NUL at index 6, which is why the buffer
	// has len + 2 bytes. With len 976, end is 974: the newline goes to index 974 and the rest is
	// cut.
	if (len > end || !end || buf[end - 1] != '\n')
		buf[end++] = '\n';
	buf[end] = '\0';

	// User space names its own level and facility in "<N>"; facility 0 is the kernel's and
	// is never taken from a writer.
	int facility = 1, level = LOGLEVEL_DEFAULT;
	char *line = buf;
	// "<14>" gives level 6 (14 & 7) and facility 1 (14 >> 3); "<6>" gives level 6 and leaves the
	// facility at 1. Without the closing '>' the text stays as written.
	if (line[0] == '<' && line[1] >= '0' && line[1] <= '9') {
		char *end;
		unsigned long long u = simple_strtoull(line + 1, &end, 10);
		if (*end == '>') {
			level = (int)(u & 7);
			if ((u >> 3) & 0xff)
				facility = (int)((u >> 3) & 0xff);
			line = end + 1;
		}
	}
	// The text is an argument of "%s", so a percent sign in user data is not taken for a
	// conversion.
	log_emit(facility, level, nullptr, 0, "%s", line);
	kfree(buf);
	return (ssize_t)len;
}

// Records differ in length and have no byte positions, so a nonzero offset is refused and only the
// marked places below can be reached.
loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
	auto *r = (struct kmsg_reader *)file->private_data;
	if (!r)
		return -EBADF;
	if (offset)
		return -ESPIPE;
	log_locked g;
	switch (whence) {
	case SEEK_SET:
		r->cursor = log_oldest;
		return 0;
	case SEEK_DATA:
		// Where a syslog "read all" would start: what the last clear left.
		r->cursor = log_cleared;
		fix_behind(&r->cursor);
		return 0;
	case SEEK_END:
		r->cursor = log_next;
		return 0;
	default:
		return -EINVAL;
	}
}

// Joins the wait queue before it looks at the cursor, so a record that arrives in between still
// wakes the poller. EPOLLERR and EPOLLPRI announce overwritten records, for which the next read
// returns -EPIPE.
__poll_t devkmsg_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *r = (struct kmsg_reader *)file->private_data;
	if (!r)
		return EPOLLERR | EPOLLNVAL;
	poll_wait(file, &log_readers_wait, wait);
	log_locked g;
	__poll_t mask = 0;
	if (r->cursor.seq < log_next.seq) {
		mask = EPOLLIN | EPOLLRDNORM;
		if (r->cursor.seq < log_oldest.seq)
			mask |= EPOLLERR | EPOLLPRI;
	}
	return mask;
}

// ---- the syslog call ----

constexpr size_t SYSLOG_TEXT_MAX = LOG_LINE_MAX + PREFIX_MAX;

// The syslog cursor's progress inside the record it points at, and the time setting that
// record is being rendered with, so a record read in pieces keeps one form.
size_t syslog_partial;
bool syslog_time;
// The level that CONSOLE_ON goes back to; LOGLEVEL_DEFAULT means nothing is saved.
int saved_console_loglevel = LOGLEVEL_DEFAULT;
bool cap_sys_admin_warned;

// With dmesg_restrict set each action needs the capability; otherwise reading the whole log and
// asking for the buffer size are open.
bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

// The proc file is checked against capabilities at open; its later calls go straight to
// security_syslog. Elsewhere a restricted action wants CAP_SYSLOG, while CAP_SYS_ADMIN alone still
// passes, with a warning that is not repeated.
int check_syslog_permissions(int type, int source)
{
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		return security_syslog(type);
	if (syslog_action_restricted(type)) {
		if (!capable(CAP_SYSLOG)) {
			if (!capable(CAP_SYS_ADMIN))
				return -EPERM;
			if (!cap_sys_admin_warned) {
				cap_sys_admin_warned = true;
				printk(KERN_WARNING "printk: %s (%d): Attempt to access syslog with CAP_SYS_ADMIN "
						    "but no CAP_SYSLOG (deprecated).\n",
				       current->comm, (int)task_pid_nr(current));
			}
		}
	}
	return security_syslog(type);
}

// Fills the user buffer from the shared cursor, whole records first. Only the first record of a
// call may be split: for a 100-byte record and size 40, three calls return 40, 40 and, if no
// further record fits, 20 bytes, with syslog_partial at 40, 80 and back at 0.
int syslog_print(char __user *buf, int size)
{
	char *text = (char *)kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	int copied = 0;
	while (size > 0) {
		size_t n;
		{
			log_locked g;
			if (log_syslog.seq < log_oldest.seq) {
				log_syslog = log_oldest;
				// The offset belonged to the overwritten record and means nothing in another one.
				syslog_partial = 0;
			}
			if (log_syslog.seq == log_next.seq)
				break;
			if (!syslog_partial)
				syslog_time = printk_time;
			size_t len = record_format_text(log_record_at(log_syslog.idx), true, syslog_time, text,
							SYSLOG_TEXT_MAX);
			size_t skip = syslog_partial;
			n = len - skip;
			if (n <= (size_t)size) {
				log_cursor_advance(&log_syslog);
				syslog_partial = 0;
			} else if (!copied) {
				// A record bigger than the request goes out in pieces.
				n = (size_t)size;
				syslog_partial += n;
			} else {
				n = 0;
			}
			// A record is rendered from its head each time, so the part already delivered is
			// shifted out.
			if (n && skip)
				memmove(text, text + skip, n);
		}
		if (!n)
			break;
		if (copy_to_user(buf, text, n)) {
			// After some text was delivered the call reports a short read; -EFAULT is left for a
			// call that delivered nothing.
			if (!copied)
				copied = -EFAULT;
			break;
		}
		copied += (int)n;
		size -= (int)n;
		buf += n;
	}
	kfree(text);
	return copied;
}

// Copies the newest records since the last clear that fit, without moving log_syslog. Measuring
// under the lock finds the start: with records of 50, 60 and 70 bytes and size 140, the total of
// 180 loses 50 and the copy begins at the second. Clearing only moves log_cleared; the records
// stay in the ring.
int syslog_print_all(char __user *buf, int size, bool clear)
{
	char *text = (char *)kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	bool time = printk_time;
	int len = 0;
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&log_lock);
	fix_behind(&log_cleared);
	// The newest records that fit: skip from the front while the whole is too big.
	size_t total = 0;
	for (struct log_cursor c = log_cleared; c.seq != log_next.seq; log_cursor_advance(&c))
		total += record_format_text(log_record_at(c.idx), true, time, nullptr, 0);
	struct log_cursor c = log_cleared;
	while (total > (size_t)size && c.seq != log_next.seq) {
		total -= record_format_text(log_record_at(c.idx), true, time, nullptr, 0);
		log_cursor_advance(&c);
	}
	while (c.seq != log_next.seq) {
		size_t n = record_format_text(log_record_at(c.idx), true, time, text, SYSLOG_TEXT_MAX);
		// Records may have arrived while the lock was dropped, so the measured total no longer
		// bounds what is left to copy.
		if (len + n > (size_t)size)
			break;
		log_cursor_advance(&c);
		// The copy may fault and sleep, which neither a held spinlock nor disabled interrupts
		// allow.
		raw_spin_unlock(&log_lock);
		printk_safe_exit_irqrestore(flags);
		bool fault = copy_to_user(buf + len, text, n) != 0;
		printk_safe_enter_irqsave(flags);
		raw_spin_lock(&log_lock);
		if (fault) {
			len = -EFAULT;
			break;
		}
		len += (int)n;
		// Overwritten while we copied: go on from what is left.
		fix_behind(&c);
	}
	if (clear)
		log_cleared = log_next;
	raw_spin_unlock(&log_lock);
	printk_safe_exit_irqrestore(flags);
	kfree(text);
	return len;
}

// For the proc source the result is a number of records; otherwise it is in bytes, less the part
// of a split record that was already delivered.
int syslog_unread_size(int source)
{
	log_locked g;
	if (log_syslog.seq < log_oldest.seq) {
		log_syslog = log_oldest;
		syslog_partial = 0;
	}
	if (source == SYSLOG_FROM_PROC)
		return (int)(log_next.seq - log_syslog.seq);
	size_t size = 0;
	bool time = syslog_time;
	for (struct log_cursor c = log_syslog; c.seq != log_next.seq; log_cursor_advance(&c)) {
		size += record_format_text(log_record_at(c.idx), true, time, nullptr, 0);
		time = printk_time;
	}
	return (int)(size - syslog_partial);
}

// Returns 1 when the read should go ahead. Zero, for an empty request, and errors are final, hence
// the err <= 0 tests in do_syslog.
int syslog_check_read(char __user *buf, int len)
{
	if (!buf || len < 0)
		return -EINVAL;
	if (!len)
		return 0;
	if (!access_ok(buf, (unsigned long)len))
		return -EFAULT;
	return 1;
}

} // namespace

int do_syslog(int type, char __user *buf, int len, int source)
{
	int err = check_syslog_permissions(type, source);
	if (err)
		return err;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
		err = syslog_check_read(buf, len);
		if (err <= 0)
			return err;
		// Another reader may take the record between this wait and the lock; syslog_print then
		// returns 0.
		if (wait_event_interruptible(log_readers_wait, READ_ONCE(log_syslog.seq) != READ_ONCE(log_next.seq)))
			return -ERESTARTSYS;
		return syslog_print(buf, len);
	case SYSLOG_ACTION_READ_CLEAR:
	case SYSLOG_ACTION_READ_ALL:
		err = syslog_check_read(buf, len);
		if (err <= 0)
			return err;
		return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
	case SYSLOG_ACTION_CLEAR: {
		log_locked g;
		log_cleared = log_next;
		return 0;
	}
	case SYSLOG_ACTION_CONSOLE_OFF:
		// A second OFF must not save the level that the first one lowered: after level 7, OFF, OFF
		// and ON the console is back at 7.
		if (saved_console_loglevel == LOGLEVEL_DEFAULT)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = LOGLEVEL_DEFAULT;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		// len carries the new level here, 1 to 8, and is raised to minimum_console_loglevel if it
		// lies below.
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		// An explicit level replaces a saved one, so a later ON changes nothing.
		saved_console_loglevel = LOGLEVEL_DEFAULT;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD:
		return syslog_unread_size(source);
	case SYSLOG_ACTION_SIZE_BUFFER:
		return (int)log_buf_len_get();
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE3(syslog, int, type, char __user *, buf, int, len)
{
	return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}

const struct file_operations kmsg_fops = {
	.llseek = devkmsg_llseek,
	.read = devkmsg_read,
	.write_iter = devkmsg_write,
	.poll = devkmsg_poll,
	.open = devkmsg_open,
	.release = devkmsg_release,
};

// ---- devkmsg mode ----

extern "C" int devkmsg_setup(char *str);
// The comparisons need the bare mode, so the lock bit is added after them; from then on the sysctl
// refuses writes. A bad string leaves the mode unlocked. Returning 1 marks the option as handled
// either way.
int devkmsg_setup(char *str)
{
	if (!str || devkmsg_parse(str) < 0) {
		printk(KERN_WARNING "printk: printk.devkmsg: bad option string '%s'\n", str ? str : "");
		return 1;
	}
	if (devkmsg_log == DEVKMSG_LOG_ON)
		memcpy(devkmsg_log_str, "on", 3);
	else if (devkmsg_log == DEVKMSG_LOG_OFF)
		memcpy(devkmsg_log_str, "off", 4);
	devkmsg_log |= DEVKMSG_LOG_LOCK;
	return 1;
}
__setup("printk.devkmsg=", devkmsg_setup);

// Keeps the old mode and string before proc_dostring runs, so that a word that is no mode can be
// undone. A locked mode can still be read.
int devkmsg_sysctl_set_loglvl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char old_str[DEVKMSG_STR_MAX_SIZE];
	unsigned int old = devkmsg_log;
	if (write) {
		if (devkmsg_log & DEVKMSG_LOG_LOCK)
			return -EINVAL;
		memcpy(old_str, devkmsg_log_str, sizeof(old_str));
	}
	int err = proc_dostring(table, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	int n = devkmsg_parse(devkmsg_log_str);
	// Only a whole word, with at most the newline after it: "onx" is no mode, and neither
	// is "on\nx", whose stored string ends at the newline.
	const char *rest = devkmsg_log_str + (n < 0 ? 0 : n);
	if (n < 0 || *rest || *lenp > (size_t)n + 1) {
		// devkmsg_parse has set the mode by now, even for "onx", so it has to go back together
		// with the string.
		devkmsg_log = old;
		memcpy(devkmsg_log_str, old_str, sizeof(old_str));
		return -EINVAL;
	}
	return 0;
}

// ---- dumpers ----

namespace {
LIST_HEAD(dump_list);
DEFINE_SPINLOCK(dump_list_lock);
} // namespace

// A second registration gets -EBUSY, because linking the same node twice would corrupt the list.
// The spinlock orders the writers; kmsg_dump walks the list under RCU alone.
int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	if (!dumper->dump)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&dump_list_lock, flags);
	int err = -EBUSY;
	if (!dumper->registered) {
		dumper->registered = true;
		list_add_tail_rcu(&dumper->list, &dump_list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	return err;
}

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	spin_lock_irqsave(&dump_list_lock, flags);
	int err = -EINVAL;
	if (dumper->registered) {
		dumper->registered = false;
		list_del_rcu(&dumper->list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	// A kmsg_dump on another CPU may still be using this dumper; after the grace period none is,
	// and the owner may free it. The wait sleeps, so it comes after the unlock.
	synchronize_rcu();
	return err;
}

// Sets the range to what was logged since the last clear, with next as its exclusive end. The
// caller must keep the log from changing meanwhile.
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper)
{
	dumper->cur_seq = log_cleared.seq;
	dumper->cur_idx = log_cleared.idx;
	dumper->next_seq = log_next.seq;
	dumper->next_idx = log_next.idx;
}

void kmsg_dump_rewind(struct kmsg_dumper *dumper)
{
	log_locked g;
	kmsg_dump_rewind_nolock(dumper);
}

// Runs the dumpers whose limit reaches the reason, compared as numbers. KMSG_DUMP_UNDEF stands for
// KMSG_DUMP_OOPS, or for KMSG_DUMP_MAX when always_kmsg_dump is set. The callback runs in an RCU
// read section, so it must not sleep, and without log_lock, which the locking fetch functions take
// themselves.
void kmsg_dump(enum kmsg_dump_reason reason)
{
	rcu_read_lock();
	struct kmsg_dumper *dumper;
	list_for_each_entry_rcu(dumper, &dump_list, list) {
		enum kmsg_dump_reason max = dumper->max_reason;
		if (max == KMSG_DUMP_UNDEF)
			max = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
		if (reason > max)
			continue;
		dumper->active = true;
		kmsg_dump_rewind(dumper);
		dumper->dump(dumper, reason);
		dumper->active = false;
	}
	rcu_read_unlock();
}

namespace {

void dumper_fix_cur(struct kmsg_dumper *dumper)
{
	if (dumper->cur_seq < log_oldest.seq) {
		dumper->cur_seq = log_oldest.seq;
		dumper->cur_idx = log_oldest.idx;
	}
}

} // namespace

// Renders the record at cur and steps past it, oldest first, up to the live end of the log, not
// next_seq. A record too long for the buffer is stepped over as well: the call returns true with
// the lines that fitted. No NUL ends the text, so use *len.
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
	size_t l = 0;
	bool ret = false;
	if (dumper->active) {
		dumper_fix_cur(dumper);
		if (dumper->cur_seq < log_next.seq) {
			l = record_format_text(log_record_at(dumper->cur_idx), syslog, printk_time, line, size);
			dumper->cur_idx = log_next_index(dumper->cur_idx);
			dumper->cur_seq++;
			ret = true;
		}
	}
	if (len)
		*len = l;
	return ret;
}

bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
	log_locked g;
	return kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
}

// Works backwards through the log: each call takes the newest block that fits and moves next to
// its first record. With records 10 to 12 of 100 bytes each and size 250, the first call yields 11
// and 12 and sets next_seq to 11; the second yields 10.
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len)
{
	size_t l = 0;
	bool ret = false;
	log_locked g;
	if (!dumper->active)
		goto out;
	dumper_fix_cur(dumper);
	if (dumper->cur_seq >= dumper->next_seq)
		goto out;
	{
		struct log_cursor c = {dumper->cur_seq, dumper->cur_idx};
		size_t total = 0;
		// Measured with the priority prefix even when syslog is false, so the total is never less
		// than what the last loop writes. It must end below size, because record_format_text
		// refuses a line that fills the buffer exactly.
		for (struct log_cursor i = c; i.seq < dumper->next_seq; log_cursor_advance(&i))
			total += record_format_text(log_record_at(i.idx), true, printk_time, nullptr, 0);
		// The newest block that fits: drop from the front while it does not.
		while (total >= size && c.seq < dumper->next_seq) {
			total -= record_format_text(log_record_at(c.idx), true, printk_time, nullptr, 0);
			log_cursor_advance(&c);
		}
		struct log_cursor first = c;
		for (; c.seq < dumper->next_seq; log_cursor_advance(&c))
			l += record_format_text(log_record_at(c.idx), syslog, printk_time, buf + l, size - l);
		dumper->next_seq = first.seq;
		dumper->next_idx = first.idx;
		ret = true;
	}
out:
	if (len)
		*len = l;
	return ret;
}

// ---- rate limits ----

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	// Unsigned subtraction survives the wrap of jiffies: from ten ticks before the wrap to tick 5
	// is 15.
	unsigned long elapsed = jiffies - *caller_jiffies;
	// A stored 0 means no message yet, so the first call passes. A time equal to the interval is
	// still refused.
	if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs))
		return false;
	*caller_jiffies = jiffies;
	return true;
}
