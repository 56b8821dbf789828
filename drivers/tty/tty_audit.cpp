// Terminal input auditing: what a process reads from its terminals, collected per process
// in a buffer of one page and logged as "tty" records whenever it fills, the line or mode
// changes, a line ends or the process goes.
//
// Records go to the audit log while audit is on; a receiver installed for tests
// (tty_audit_log_capture) gets each record's text as well.
#include <ombri/atomic.h>
#include <ombri/audit.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kdev_t.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/tty.h>
#include <ombri/tty_driver.h>

#define TTY_AUDIT_BUF_SIZE 4096

struct tty_audit_buf {
	struct mutex mutex;
	dev_t dev;
	unsigned int icanon : 1;
	size_t valid;
	unsigned char *data;
};

extern "C" void (*tty_audit_log_capture)(int type, const char *record, size_t len);
void (*tty_audit_log_capture)(int type, const char *record, size_t len);

namespace {

// A process that has gone takes no new buffer.
struct tty_audit_buf *const audit_exited = (struct tty_audit_buf *)ERR_PTR(-ESRCH);

bool tty_audit_on() { return tty_audit_log_capture != nullptr || audit_enabled; }

struct tty_audit_buf *tty_audit_buf_ref() { return READ_ONCE(current->signal->tty_audit_buf); }

struct tty_audit_buf *tty_audit_buf_alloc()
{
	auto *buf = (struct tty_audit_buf *)kzalloc(sizeof(struct tty_audit_buf), GFP_KERNEL);
	if (!buf)
		return nullptr;
	buf->data = (unsigned char *)kmalloc(TTY_AUDIT_BUF_SIZE, GFP_KERNEL);
	if (!buf->data) {
		kfree(buf);
		return nullptr;
	}
	mutex_init(&buf->mutex);
	return buf;
}

void tty_audit_buf_free(struct tty_audit_buf *buf)
{
	WARN_ON(buf->valid != 0);
	kfree(buf->data);
	kfree(buf);
}

// The command name as the log quotes it: plainly when it can be, else in hexadecimal.
size_t untrusted_string(char *out, size_t room, const char *s)
{
	bool plain = true;
	for (const char *c = s; *c; c++)
		if (*c == '"' || *c < 0x21 || *c > 0x7e)
			plain = false;
	if (plain)
		return (size_t)snprintf(out, room, "\"%s\"", s);
	size_t n = 0;
	for (const char *c = s; *c && n + 3 < room; c++)
		n += (size_t)snprintf(out + n, room - n, "%02X", (unsigned char)*c);
	return n;
}

void tty_audit_log(const char *description, dev_t dev, const unsigned char *data, size_t size)
{
	if (!tty_audit_on())
		return;
	kuid_t auid = audit_get_loginuid(current);
	unsigned int ses = audit_get_sessionid(current);
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_TTY);
	if (ab) {
		audit_log_format(ab, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=", description,
				 (unsigned int)task_pid_nr(current), (unsigned int)current_cred()->uid.val,
				 (unsigned int)auid.val, ses, (int)MAJOR(dev), (int)MINOR(dev));
		audit_log_untrustedstring(ab, current->comm);
		audit_log_format(ab, " data=");
		audit_log_n_hex(ab, data, size);
		audit_log_end(ab);
	}
	if (!tty_audit_log_capture)
		return;
	size_t room = 256 + 2 * size;
	char *rec = (char *)kmalloc(room, GFP_KERNEL);
	if (!rec)
		return;
	const struct cred *cred = current_cred();
	size_t n = (size_t)snprintf(rec, room, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=", description,
				    (unsigned int)task_pid_nr(current), (unsigned int)cred->uid.val, (unsigned int)auid.val,
				    ses, (int)MAJOR(dev), (int)MINOR(dev));
	n += untrusted_string(rec + n, room - n, current->comm);
	n += (size_t)snprintf(rec + n, room - n, " data=");
	for (size_t i = 0; i < size && n + 3 <= room; i++)
		n += (size_t)snprintf(rec + n, room - n, "%02X", data[i]);
	tty_audit_log_capture(AUDIT_TTY, rec, n);
	kfree(rec);
}

// Caller holds the buffer's mutex.
void tty_audit_buf_push(struct tty_audit_buf *buf)
{
	if (buf->valid == 0)
		return;
	tty_audit_log("tty", buf->dev, buf->data, buf->valid);
	buf->valid = 0;
}

// The caller's buffer, made on first use; two threads racing keep one.
struct tty_audit_buf *tty_audit_buf_get()
{
	struct tty_audit_buf *buf = tty_audit_buf_ref();
	if (buf)
		return buf;
	buf = tty_audit_buf_alloc();
	if (!buf) {
		pr_warn("audit: audit_lost: out of memory in TTY auditing\n");
		return nullptr;
	}
	if (cmpxchg(&current->signal->tty_audit_buf, (struct tty_audit_buf *)nullptr, buf) != nullptr)
		tty_audit_buf_free(buf);
	return tty_audit_buf_ref();
}

dev_t tty_devnum_of(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + (dev_t)tty->index;
}

} // namespace

extern "C" {

void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size)
{
	unsigned int audit_tty = READ_ONCE(current->signal->audit_tty);
	if (!(audit_tty & AUDIT_TTY_ENABLE) || size == 0)
		return;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return;
	bool icanon = tty->termios.c_lflag & ICANON;
	// A password typed without echo stays out of the log unless it is asked for.
	if (!(audit_tty & AUDIT_TTY_LOG_PASSWD) && icanon && !(tty->termios.c_lflag & ECHO))
		return;

	struct tty_audit_buf *buf = tty_audit_buf_get();
	if (IS_ERR_OR_NULL(buf))
		return;

	mutex_lock(&buf->mutex);
	dev_t dev = tty_devnum_of(tty);
	if (buf->dev != dev || buf->icanon != icanon) {
		tty_audit_buf_push(buf);
		buf->dev = dev;
		buf->icanon = icanon;
	}
	auto *p = (const unsigned char *)data;
	while (size) {
		size_t run = min(size, (size_t)(TTY_AUDIT_BUF_SIZE - buf->valid));
		memcpy(buf->data + buf->valid, p, run);
		buf->valid += run;
		p += run;
		size -= run;
		if (buf->valid == TTY_AUDIT_BUF_SIZE)
			tty_audit_buf_push(buf);
	}
	mutex_unlock(&buf->mutex);
}

int tty_audit_push(void)
{
	if (!(READ_ONCE(current->signal->audit_tty) & AUDIT_TTY_ENABLE))
		return -EPERM;
	struct tty_audit_buf *buf = tty_audit_buf_ref();
	if (!IS_ERR_OR_NULL(buf)) {
		mutex_lock(&buf->mutex);
		tty_audit_buf_push(buf);
		mutex_unlock(&buf->mutex);
	}
	return 0;
}

void tty_audit_tiocsti(struct tty_struct *tty, char ch)
{
	if (!(READ_ONCE(current->signal->audit_tty) & AUDIT_TTY_ENABLE))
		return;
	struct tty_audit_buf *buf = tty_audit_buf_ref();
	if (!IS_ERR_OR_NULL(buf)) {
		mutex_lock(&buf->mutex);
		tty_audit_buf_push(buf);
		mutex_unlock(&buf->mutex);
	}
	unsigned char byte = (unsigned char)ch;
	tty_audit_log("ioctl=TIOCSTI", tty_devnum_of(tty), &byte, 1);
}

void tty_audit_fork(struct signal_struct *sig) { sig->audit_tty = current->signal->audit_tty; }

void tty_audit_exit(void)
{
	struct tty_audit_buf *buf = xchg(&current->signal->tty_audit_buf, audit_exited);
	if (IS_ERR_OR_NULL(buf))
		return;
	mutex_lock(&buf->mutex);
	tty_audit_buf_push(buf);
	mutex_unlock(&buf->mutex);
	tty_audit_buf_free(buf);
}

} // extern "C"
