// The audit record core: records built in socket buffers, the rate limit and the lost
// handler with its failure modes, the three queues and the kauditd thread that empties
// them, the boot options and start-up.
#define pr_fmt(fmt) "audit: " fmt

#include "audit_internal.h"

#include <ombri/atomic.h>
#include <ombri/ctype.h>
#include <ombri/cred.h>
#include <ombri/file.h>
#include <ombri/freezer.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/kthread.h>
#include <ombri/mm_struct.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/panic.h>
#include <ombri/path.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/tty.h>
#include <ombri/wait.h>
#include <uapi/ombri/netlink.h>

namespace {

// Zero is AUDIT_UNINITIALIZED, the state before start-up has run. AUDIT_DISABLED comes from the
// boot option and is final: both init functions return early on it, so audit_log_start keeps
// returning null.
enum audit_init_state { AUDIT_UNINITIALIZED, AUDIT_INITIALIZED, AUDIT_DISABLED };
audit_init_state audit_initialized;

atomic_t audit_lost = ATOMIC_INIT(0);
atomic_t audit_serial_counter = ATOMIC_INIT(0);
struct kmem_cache *audit_buffer_cache;
struct task_struct *kauditd_task;
DECLARE_WAIT_QUEUE_HEAD(kauditd_wait);
DECLARE_WAIT_QUEUE_HEAD(audit_backlog_wait);
// Records made while the control lock is held come from its owner, who must never wait for
// the backlog it is itself keeping kauditd from draining.
struct task_struct *audit_cmd_owner;

constexpr unsigned int AUDIT_BUFSIZ = 1024;
// In jiffies, so 60 seconds. It is the total one audit_log_start call may spend waiting, not the
// limit of a single sleep.
constexpr u32 AUDIT_BACKLOG_WAIT_TIME = 60 * HZ;

// The registered daemon: its thread group, the port it listens on and its namespace. Read
// under RCU, replaced under the spinlock; the old one goes after a grace period.
struct auditd_connection {
	// Counted, like net below; auditd_conn_free drops both references. auditd_test_task compares
	// this pointer with a task's thread group, so every thread of the daemon matches.
	struct pid *pid;
	u32 portid;
	struct net *net;
	struct rcu_head rcu;
};
// Null while no daemon is registered.
struct auditd_connection *auditd_conn;
DEFINE_SPINLOCK(auditd_conn_lock);

} // namespace

extern "C" {
u32 audit_enabled = AUDIT_OFF;
bool audit_ever_enabled;
u32 audit_default = AUDIT_OFF;
u32 audit_failure = AUDIT_FAIL_PRINTK;
// Applied to each queue by itself, not to their sum. Zero means no limit, both in audit_log_start
// and in audit_queue_has_room.
u32 audit_backlog_limit = 64;
u32 audit_backlog_wait_time = AUDIT_BACKLOG_WAIT_TIME;
u32 audit_rate_limit;
u32 audit_features_set;
u32 audit_features_lock;
// New records enter audit_queue. Records whose delivery failed for the moment go to the retry
// queue, and those with no daemon to take them go to the hold queue.
struct sk_buff_head audit_queue, audit_retry_queue, audit_hold_queue;
DEFINE_MUTEX(audit_cmd_mutex);
}

extern "C" u32 audit_lost_count(void) { return (u32)atomic_read(&audit_lost); }

// The exchange reads and clears in one step, so a loss counted at the same moment is either in the
// returned value or in the new count.
extern "C" u32 audit_lost_reset(void) { return (u32)atomic_xchg(&audit_lost, 0); }

// The mask keeps the shift within the 32 bits of the word, so 33 reads bit 1.
extern "C" int is_audit_feature_set(int which) { return (audit_features_set >> (which & 31)) & 1; }

extern "C" unsigned int audit_serial(void)
{
	// Serial 0 means "not yet asked for" in a context, so the counter starts from 1.
	return (unsigned int)atomic_inc_return(&audit_serial_counter);
}

// Stops the machine only when audit_failure is AUDIT_FAIL_PANIC. In the other modes it returns, so
// callers must still clean up after themselves.
extern "C" void audit_panic(const char *message)
{
	switch (audit_failure) {
	case AUDIT_FAIL_SILENT:
		break;
	case AUDIT_FAIL_PRINTK:
		if (printk_ratelimit())
			pr_err("%s\n", message);
		break;
	case AUDIT_FAIL_PANIC:
		panic("audit: %s\n", message);
		break;
	}
}

namespace {

DEFINE_SPINLOCK(audit_rate_lock);
unsigned int audit_rate_messages;
unsigned long audit_rate_start;

// Tells whether one more record may pass; asking uses up a place in the count. A limit of zero
// lets everything through without touching the count.
bool audit_rate_check(void)
{
	if (!audit_rate_limit)
		return true;
	unsigned long flags;
	bool ok = false;
	spin_lock_irqsave(&audit_rate_lock, flags);
	// With a limit of 5, the counts 1 to 4 pass. The fifth is not below 5, so it passes only if
	// more than HZ jiffies have gone by since audit_rate_start; it then zeroes the count, and four
	// more can follow. Until that time is up, further records are refused.
	if (++audit_rate_messages < audit_rate_limit) {
		ok = true;
	} else if (time_after(jiffies, audit_rate_start + HZ)) {
		audit_rate_start = jiffies;
		audit_rate_messages = 0;
		ok = true;
	}
	spin_unlock_irqrestore(&audit_rate_lock, flags);
	return ok;
}

DEFINE_SPINLOCK(audit_lost_lock);
unsigned long audit_last_lost_report;

} // namespace

// Every loss is counted, but with a rate limit set the report is held to about one a second. Panic
// mode skips that throttle, because each loss must reach audit_panic.
extern "C" void audit_log_lost(const char *message)
{
	atomic_inc(&audit_lost);
	bool report = audit_failure == AUDIT_FAIL_PANIC || !audit_rate_limit;
	if (!report) {
		unsigned long flags;
		spin_lock_irqsave(&audit_lost_lock, flags);
		if (time_after(jiffies, audit_last_lost_report + HZ)) {
			audit_last_lost_report = jiffies;
			report = true;
		}
		spin_unlock_irqrestore(&audit_lost_lock, flags);
	}
	if (report) {
		if (printk_ratelimit())
			pr_warn("audit_lost=%u audit_rate_limit=%u audit_backlog_limit=%u\n",
				(u32)atomic_read(&audit_lost), audit_rate_limit, audit_backlog_limit);
		// Outside the printk_ratelimit test, so that a suppressed log line does not also suppress
		// the panic mode.
		audit_panic(message);
	}
}

namespace {

// The skb may be null here, either because its allocation failed or because audit_log_end has
// handed it to the queue.
void audit_buffer_free(struct audit_buffer *ab)
{
	if (!ab)
		return;
	kfree_skb(ab->skb);
	kmem_cache_free(audit_buffer_cache, ab);
}

struct audit_buffer *audit_buffer_alloc(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	auto *ab = static_cast<struct audit_buffer *>(kmem_cache_alloc(audit_buffer_cache, gfp_mask));
	if (!ab)
		return nullptr;
	ab->ctx = ctx;
	ab->gfp_mask = gfp_mask;
	// The space covers the netlink header as well, so a full AUDIT_BUFSIZ bytes remain for text
	// once nlmsg_put has taken its part. The header starts with a payload length of 0, and
	// audit_log_end writes the final length.
	ab->skb = alloc_skb(NLMSG_SPACE(AUDIT_BUFSIZ), gfp_mask);
	if (!ab->skb || !nlmsg_put(ab->skb, 0, 0, type, 0, 0)) {
		audit_buffer_free(ab);
		return nullptr;
	}
	return ab;
}

// Grows the record's tail room by extra bytes; a failure leaves the record short.
bool audit_expand(struct audit_buffer *ab, int extra)
{
	// Expanding may move the data, so callers must take skb_tail_pointer after this call and not
	// keep one from before it.
	if (pskb_expand_head(ab->skb, 0, extra, ab->gfp_mask)) {
		audit_log_lost("out of memory in audit_expand");
		return false;
	}
	return true;
}

// The owner of the control lock and the daemon itself never wait for backlog room.
bool audit_may_wait_for_backlog(void)
{
	// The owner can be read without the mutex: it equals current only if this very task stored it,
	// and no other task can change that while this one holds the lock.
	return READ_ONCE(audit_cmd_owner) != current && !auditd_test_task(current);
}

} // namespace

// Returns null when audit is not running, the type is excluded, the backlog stays full or memory
// runs out. A buffer that is returned must go to audit_log_end, which queues or frees it.
extern "C" struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	if (audit_initialized != AUDIT_INITIALIZED)
		return nullptr;
	if (type != AUDIT_EOE && !audit_filter_list_match(type, AUDIT_FILTER_EXCLUDE))
		return nullptr;

	if (audit_may_wait_for_backlog()) {
		long stime = audit_backlog_wait_time;
		// With a limit of 64, a queue of 64 still lets the caller through and 65 makes it wait.
		// The length is tested again after each sleep, since another task may have filled the room
		// first.
		while (audit_backlog_limit && skb_queue_len(&audit_queue) > audit_backlog_limit) {
			if (kauditd_task)
				wake_up_interruptible(&kauditd_wait);
			// A caller that may not sleep, or that has used up its time, loses the record here
			// instead of waiting.
			if (gfpflags_allow_blocking(gfp_mask) && stime > 0) {
				DEFINE_WAIT(wait);
				prepare_to_wait_exclusive(&audit_backlog_wait, &wait, TASK_UNINTERRUPTIBLE);
				// The time left over is carried into the next round, so repeated wake-ups cannot
				// stretch the wait beyond the budget.
				stime = schedule_timeout(stime);
				finish_wait(&audit_backlog_wait, &wait);
			} else {
				if (audit_rate_check() && printk_ratelimit())
					pr_warn("audit_backlog=%d > audit_backlog_limit=%d\n",
						(int)skb_queue_len(&audit_queue), (int)audit_backlog_limit);
				audit_log_lost("backlog limit exceeded");
				return nullptr;
			}
		}
	}

	struct audit_buffer *ab = audit_buffer_alloc(ctx, gfp_mask, type);
	if (!ab) {
		audit_log_lost("out of memory in audit_log_start");
		return nullptr;
	}
	struct timespec64 t;
	unsigned int serial;
	// A context that supplies a stamp gives the record its own time and serial. Otherwise the
	// record gets the current coarse time and a fresh serial.
	if (!auditsc_get_stamp(ctx, &t, &serial)) {
		ktime_get_coarse_real_ts64(&t);
		serial = audit_serial();
	}
	// The nanoseconds are cut to milliseconds: 1 s and 500000000 ns with serial 7 give
	// audit(1.500:7).
	audit_log_format(ab, "audit(%llu.%03lu:%u): ", (unsigned long long)t.tv_sec,
			 (unsigned long)(t.tv_nsec / 1000000), serial);
	return ab;
}

namespace {

// Formats straight into the tail room and retries once after growing it. If the growth fails,
// skb_put has not been called, so the cut-off text does not become part of the record.
void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args)
{
	struct sk_buff *skb = ab->skb;
	int avail = skb_tailroom(skb);
	if (avail == 0) {
		if (!audit_expand(ab, (int)AUDIT_BUFSIZ))
			return;
		avail = skb_tailroom(skb);
	}
	va_list copy;
	// The first vsnprintf uses up args, so the second try needs a copy taken beforehand.
	va_copy(copy, args);
	int len = vsnprintf((char *)skb_tail_pointer(skb), (size_t)avail, fmt, args);
	// vsnprintf returns the length without the terminator, so a result equal to avail was already
	// cut. With 100 bytes of room and a text of 100, need is 1, and the buffer grows by the larger
	// AUDIT_BUFSIZ.
	if (len >= avail) {
		// The text did not fit: make room for all of it and its terminator, then again.
		int need = len + 1 - avail;
		if (!audit_expand(ab, need > (int)AUDIT_BUFSIZ ? need : (int)AUDIT_BUFSIZ)) {
			va_end(copy);
			return;
		}
		avail = skb_tailroom(skb);
		len = vsnprintf((char *)skb_tail_pointer(skb), (size_t)avail, fmt, copy);
	}
	va_end(copy);
	// The terminator is left out of the length, so the next piece of text overwrites it and
	// follows on directly.
	if (len > 0)
		skb_put(skb, (unsigned int)len);
}

} // namespace

extern "C" void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
	if (!ab)
		return;
	va_list args;
	va_start(args, fmt);
	audit_log_vformat(ab, fmt, args);
	va_end(args);
}

extern "C" void audit_log_end(struct audit_buffer *ab)
{
	if (!ab)
		return;
	if (audit_rate_check()) {
		struct sk_buff *skb = ab->skb;
		// The length set by nlmsg_put covers the bare header; the text added since is counted
		// here, before kauditd can see the record.
		nlmsg_hdr(skb)->nlmsg_len = skb->len;
		skb_queue_tail(&audit_queue, skb);
		// The queue owns the skb now. Clearing the pointer keeps audit_buffer_free from freeing a
		// record that kauditd may already be sending.
		ab->skb = nullptr;
		// Before the thread exists, records simply gather in the queue for its first pass.
		if (kauditd_task)
			wake_up_interruptible(&kauditd_wait);
	} else {
		audit_log_lost("rate limit exceeded");
	}
	audit_buffer_free(ab);
}

extern "C" void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...)
{
	struct audit_buffer *ab = audit_log_start(ctx, gfp_mask, type);
	if (!ab)
		return;
	va_list args;
	va_start(args, fmt);
	audit_log_vformat(ab, fmt, args);
	va_end(args);
	audit_log_end(ab);
}

extern "C" void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
	static const char hex[] = "0123456789ABCDEF";
	if (!ab || !len)
		return;
	struct sk_buff *skb = ab->skb;
	// Two digits for each byte and one terminator: 10 bytes need 21, so with 15 bytes of room the
	// buffer must grow by 6.
	int need = (int)(len * 2 + 1) - skb_tailroom(skb);
	if (need > 0 && !audit_expand(ab, need))
		return;
	auto *p = (char *)skb_tail_pointer(skb);
	for (size_t i = 0; i < len; i++) {
		*p++ = hex[(buf[i] >> 4) & 0xf];
		*p++ = hex[buf[i] & 0xf];
	}
	*p = 0;
	skb_put(skb, (unsigned int)(len * 2));
}

// Writes the text between quotes without escaping it, so the text must hold no quote of its own;
// audit_log_n_untrustedstring checks that before choosing this form.
extern "C" void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen)
{
	if (!ab)
		return;
	struct sk_buff *skb = ab->skb;
	// Two quotes and the terminator make the 3. The terminator is not counted in the skb_put
	// below, which adds slen + 2.
	int need = (int)(slen + 3) - skb_tailroom(skb);
	if (need > 0 && !audit_expand(ab, need))
		return;
	auto *p = (char *)skb_tail_pointer(skb);
	*p++ = '"';
	memcpy(p, string, slen);
	p += slen;
	*p++ = '"';
	*p = 0;
	skb_put(skb, (unsigned int)(slen + 2));
}

extern "C" bool audit_string_contains_control(const char *string, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		// Unsigned, so that bytes from 0x80 up compare above 0x7e instead of as negative numbers.
		auto c = (unsigned char)string[i];
		// 0x20 is below 0x21, so a space counts too: a b is logged as the hex 612062, while ab is
		// logged in quotes. The quotes let a reader tell the two forms apart.
		if (c == '"' || c < 0x21 || c > 0x7e)
			return true;
	}
	return false;
}

extern "C" void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len)
{
	if (audit_string_contains_control(string, len))
		audit_log_n_hex(ab, (const unsigned char *)string, len);
	else
		audit_log_n_string(ab, string, len);
}

extern "C" void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
	audit_log_n_untrustedstring(ab, string, strlen(string));
}

extern "C" void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path)
{
	if (!ab)
		return;
	if (prefix)
		audit_log_format(ab, "%s", prefix);
	// Uses the record's own allocation flags, so a record started where sleeping is forbidden does
	// not sleep here.
	auto *pathname = static_cast<char *>(kmalloc(PATH_MAX + 11, ab->gfp_mask));
	if (!pathname) {
		audit_log_format(ab, "\"<no_memory>\"");
		return;
	}
	// The path may start somewhere inside the buffer, which is why kfree below takes pathname and
	// not p.
	char *p = d_path(path, pathname, PATH_MAX + 11);
	if (IS_ERR(p))
		audit_log_format(ab, "\"<too_long>\"");
	else
		audit_log_untrustedstring(ab, p);
	kfree(pathname);
}

// A missing key is written as (null) without quotes, which keeps it distinct from a key with that
// very text, since that one would be quoted.
extern "C" void audit_log_key(struct audit_buffer *ab, char *key)
{
	audit_log_format(ab, " key=");
	if (key)
		audit_log_untrustedstring(ab, key);
	else
		audit_log_format(ab, "(null)");
}

// Having no security id, or one that yields -EINVAL, is not an error: nothing is written and 0 is
// returned. Other failures go through audit_panic and back to the caller.
extern "C" int audit_log_task_context(struct audit_buffer *ab)
{
	u32 sid = 0;
	security_task_getsecid(current, &sid);
	if (!sid)
		return 0;
	char *ctx = nullptr;
	u32 len = 0;
	int error = security_secid_to_secctx(sid, &ctx, &len);
	if (error) {
		if (error != -EINVAL) {
			audit_panic("error in audit_log_task_context");
			return error;
		}
		return 0;
	}
	audit_log_format(ab, " subj=%s", ctx);
	security_release_secctx(ctx, len);
	return 0;
}

extern "C" void audit_log_session_info(struct audit_buffer *ab)
{
	audit_log_format(ab, "auid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 audit_get_sessionid(current));
}

namespace {

void audit_log_exe(struct audit_buffer *ab)
{
	// A task without an mm, such as a kernel thread, has no executable to name. The file comes
	// with a reference, dropped below once the path is written.
	struct file *exe = current->mm ? get_task_exe_file(current) : nullptr;
	if (!exe) {
		audit_log_format(ab, " exe=(null)");
		return;
	}
	audit_log_d_path(ab, " exe=", &exe->f_path);
	fput(exe);
}

} // namespace

void audit_log_comm_exe(struct audit_buffer *ab)
{
	char comm[sizeof(current->comm)];
	audit_log_format(ab, " comm=");
	// A copy: another thread of the process may be renaming it.
	task_lock(current);
	// Only the copy is made under the lock; the formatting, which may allocate memory, happens
	// after it is released.
	memcpy(comm, current->comm, sizeof(comm));
	task_unlock(current);
	comm[sizeof(comm) - 1] = 0;
	audit_log_untrustedstring(ab, comm);
	audit_log_exe(ab);
}

extern "C" void audit_log_task_info(struct audit_buffer *ab)
{
	if (!ab)
		return;
	const struct cred *cred = current_cred();
	struct tty_struct *tty = get_current_tty();
	// Keeps the parent's task structure from being freed while its id is read, should the parent
	// exit or change meanwhile.
	rcu_read_lock();
	pid_t ppid = task_tgid_nr(rcu_dereference(current->real_parent));
	rcu_read_unlock();
	audit_log_format(ab,
			 " ppid=%d pid=%d auid=%u uid=%u gid=%u euid=%u suid=%u fsuid=%u egid=%u sgid=%u "
			 "fsgid=%u tty=%s ses=%u",
			 ppid, task_tgid_nr(current), from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
			 from_kuid(&init_user_ns, cred->euid), from_kuid(&init_user_ns, cred->suid),
			 from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->egid),
			 from_kgid(&init_user_ns, cred->sgid), from_kgid(&init_user_ns, cred->fsgid),
			 tty ? tty_name(tty) : "(none)", audit_get_sessionid(current));
	if (tty)
		tty_kref_put(tty);
	audit_log_comm_exe(ab);
	audit_log_task_context(ab);
}

// Logs a setting's old and new value. A record that could not be started is not an error to the
// caller, but a failure to log the security context is returned and turns the logged result to 0.
extern "C" int audit_log_config_change(const char *name, u32 newval, u32 oldval, int allow)
{
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return 0;
	audit_log_format(ab, "op=set %s=%u old=%u ", name, newval, oldval);
	audit_log_session_info(ab);
	int rc = audit_log_task_context(ab);
	if (rc)
		allow = 0;
	audit_log_format(ab, " res=%d", allow);
	audit_log_end(ab);
	return rc;
}

extern "C" void audit_ctl_lock(void)
{
	mutex_lock(&audit_cmd_mutex);
	WRITE_ONCE(audit_cmd_owner, current);
}

extern "C" void audit_ctl_unlock(void)
{
	// Cleared before the mutex is released. Afterwards, the next holder might already have stored
	// itself, and wiping that mark would let it wait for the backlog.
	WRITE_ONCE(audit_cmd_owner, nullptr);
	mutex_unlock(&audit_cmd_mutex);
}

// The daemon connection.
extern "C" bool auditd_test_task(struct task_struct *task)
{
	rcu_read_lock();
	struct auditd_connection *ac = rcu_dereference(auditd_conn);
	bool rc = ac && ac->pid == task_tgid(task);
	rcu_read_unlock();
	return rc;
}

// The id as the caller's own pid namespace sees it, or 0 when no daemon is registered.
extern "C" pid_t auditd_pid_vnr(void)
{
	rcu_read_lock();
	struct auditd_connection *ac = rcu_dereference(auditd_conn);
	pid_t pid = ac ? pid_vnr(ac->pid) : 0;
	rcu_read_unlock();
	return pid;
}

namespace {

void auditd_conn_free(struct rcu_head *rcu)
{
	struct auditd_connection *ac = container_of(rcu, struct auditd_connection, rcu);
	put_pid(ac->pid);
	put_net(ac->net);
	kfree(ac);
}

} // namespace

// Takes its own references to pid and net, so the caller keeps its own. If memory runs out, the
// previous connection stays in place.
extern "C" int auditd_set(struct pid *pid, u32 portid, struct net *net)
{
	auto *ac_new = static_cast<struct auditd_connection *>(kmalloc(sizeof(struct auditd_connection), GFP_KERNEL));
	if (!ac_new)
		return -ENOMEM;
	ac_new->pid = get_pid(pid);
	ac_new->portid = portid;
	ac_new->net = get_net(net);
	unsigned long flags;
	spin_lock_irqsave(&auditd_conn_lock, flags);
	struct auditd_connection *ac_old = auditd_conn;
	rcu_assign_pointer(auditd_conn, ac_new);
	spin_unlock_irqrestore(&auditd_conn_lock, flags);
	if (ac_old)
		call_rcu(&ac_old->rcu, auditd_conn_free);
	return 0;
}

// A null argument drops whichever connection is current. Otherwise the pointer is compared only as
// an address, so callers may pass one they read under an RCU section that has since ended.
extern "C" void auditd_reset(const void *which)
{
	unsigned long flags;
	spin_lock_irqsave(&auditd_conn_lock, flags);
	struct auditd_connection *ac_old = auditd_conn;
	// A reset aimed at a connection already replaced leaves the new one alone.
	if (which && which != ac_old) {
		spin_unlock_irqrestore(&auditd_conn_lock, flags);
		return;
	}
	rcu_assign_pointer(auditd_conn, nullptr);
	spin_unlock_irqrestore(&auditd_conn_lock, flags);
	if (ac_old)
		call_rcu(&ac_old->rcu, auditd_conn_free);
	struct sk_buff *skb;
	// -ECONNREFUSED steers the records away from the retry queue. With -EAGAIN they would be put
	// back on the queue being emptied, and the loop might not end.
	while ((skb = skb_dequeue(&audit_retry_queue)))
		kauditd_hold_skb_for(skb, -ECONNREFUSED);
}

// Sends a message to the daemon; a fatal refusal forgets the daemon.
extern "C" int auditd_send_unicast_skb(struct sk_buff *skb)
{
	rcu_read_lock();
	struct auditd_connection *ac = rcu_dereference(auditd_conn);
	if (!ac) {
		rcu_read_unlock();
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	// The reference keeps the namespace, and so its socket, alive after the RCU section ends. The
	// send has to come after that, because it may sleep.
	struct net *net = get_net(ac->net);
	struct sock *sk = audit_get_sk(net);
	u32 portid = ac->portid;
	rcu_read_unlock();
	int rc = netlink_unicast(sk, skb, portid, 0);
	put_net(net);
	if (rc < 0 && (rc == -ECONNREFUSED || rc == -EPERM))
		auditd_reset(ac);
	// A successful send returns a byte count, which callers see as 0.
	return rc < 0 ? rc : 0;
}

// kauditd's side: a record no daemon took.
namespace {

void kauditd_printk_skb(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	// The text is printed by length, not up to a terminator: a message length of 56 less the
	// 16-byte header prints at most 40 bytes.
	if (nlh->nlmsg_type != AUDIT_EOE && printk_ratelimit())
		pr_notice("type=%d %.*s\n", nlh->nlmsg_type, (int)(nlh->nlmsg_len - NLMSG_HDRLEN),
			  (const char *)nlmsg_data(nlh));
}

bool audit_queue_has_room(struct sk_buff_head *q)
{
	return !audit_backlog_limit || skb_queue_len(q) < audit_backlog_limit;
}

// Takes over the skb: it is queued or freed on every path. -EAGAIN means the daemon was merely
// busy, so the record goes to the retry queue; other errors send it to the hold queue.
void kauditd_hold_skb(struct sk_buff *skb, int error)
{
	kauditd_printk_skb(skb);
	// Audit left off at boot keeps nothing for a daemon that may never come.
	if (!audit_default) {
		kfree_skb(skb);
		return;
	}
	if (error == -EAGAIN) {
		if (audit_queue_has_room(&audit_retry_queue)) {
			skb_queue_tail(&audit_retry_queue, skb);
			return;
		}
		audit_log_lost("kauditd retry queue overflow");
		kfree_skb(skb);
		return;
	}
	if (audit_queue_has_room(&audit_hold_queue)) {
		skb_queue_tail(&audit_hold_queue, skb);
		return;
	}
	audit_log_lost("kauditd hold queue overflow");
	kfree_skb(skb);
}

// A held record the daemon did not take waits at the tail of the hold queue again.
void kauditd_rehold_skb(struct sk_buff *skb, int) { skb_queue_tail(&audit_hold_queue, skb); }

void kauditd_retry_skb(struct sk_buff *skb, int)
{
	if (audit_queue_has_room(&audit_retry_queue)) {
		skb_queue_tail(&audit_retry_queue, skb);
		return;
	}
	kauditd_printk_skb(skb);
	audit_log_lost("kauditd retry queue overflow");
	kfree_skb(skb);
}

// A copy of each record for the readers of the log group of the first namespace.
void kauditd_send_multicast_skb(struct sk_buff *skb)
{
	struct sock *sk = audit_get_sk(&init_net);
	if (!sk || !netlink_has_listeners(sk, AUDIT_NLGRP_READLOG))
		return;
	// The original still has to go to the daemon, so the readers get a copy. If it cannot be made,
	// only they miss the record.
	struct sk_buff *copy = skb_copy(skb, GFP_KERNEL);
	if (!copy)
		return;
	nlmsg_hdr(copy)->nlmsg_len = copy->len;
	nlmsg_multicast(sk, copy, 0, AUDIT_NLGRP_READLOG, GFP_KERNEL);
}

constexpr unsigned int AUDITD_UNICAST_RETRIES = 5;

// Sends the records present when the walk starts; after a fatal error or too many tries
// the socket is abandoned for the rest of the walk and the records go to the error hook.
int kauditd_send_queue(struct sock *sk, u32 portid, struct sk_buff_head *queue, unsigned int retry_limit,
		       void (*skb_hook)(struct sk_buff *), void (*err_hook)(struct sk_buff *, int))
{
	int rc = 0;
	unsigned int failed = 0;
	struct sk_buff *skb = nullptr;
	// The last record present now marks the end. The error hook may put records back on this same
	// queue, as kauditd_rehold_skb does, and without the mark the walk would meet them again. On
	// an empty queue both pointers are null and the loop does not start.
	struct sk_buff *tail = skb_peek_tail(queue);
	while (skb != tail && (skb = skb_dequeue(queue))) {
		if (skb_hook)
			skb_hook(skb);
		if (!sk) {
			err_hook(skb, -ECONNREFUSED);
			continue;
		}
		for (;;) {
			// netlink_unicast gives up one reference even when it fails. The extra one keeps the
			// record for another try or for the error hook.
			skb_get(skb);
			rc = netlink_unicast(sk, skb, portid, 0);
			if (rc >= 0) {
				consume_skb(skb);
				failed = 0;
				break;
			}
			// Failures are counted across records until a send succeeds. A limit of 5 gives up on
			// the fifth in a row, and the limit of 1 used for the main queue gives up on the
			// first.
			if (++failed >= retry_limit || rc == -ECONNREFUSED || rc == -EPERM) {
				sk = nullptr;
				err_hook(skb, rc);
				// A busy daemon is still a daemon: reporting 0 keeps the caller from resetting the
				// connection.
				if (rc == -EAGAIN)
					rc = 0;
				break;
			}
		}
	}
	return rc >= 0 ? 0 : rc;
}

} // namespace

// One pass of kauditd: the held and retried records to a daemon, then the main queue.
extern "C" void kauditd_deliver(void)
{
	struct sock *sk = nullptr;
	struct net *net = nullptr;
	u32 portid = 0;
	rcu_read_lock();
	struct auditd_connection *ac = rcu_dereference(auditd_conn);
	if (ac) {
		// Taken under RCU so the sends can run outside it. From there on ac serves only as an
		// address for auditd_reset, since the connection may be replaced meanwhile.
		net = get_net(ac->net);
		sk = audit_get_sk(net);
		portid = ac->portid;
	}
	rcu_read_unlock();

	// Held records go first, then retried ones, then new ones, so older records tend to arrive
	// before newer ones. A fatal error clears sk, and the later queues are not sent to that
	// daemon.
	if (sk && kauditd_send_queue(sk, portid, &audit_hold_queue, AUDITD_UNICAST_RETRIES, nullptr,
				     kauditd_rehold_skb)) {
		sk = nullptr;
		auditd_reset(ac);
	}
	if (sk && kauditd_send_queue(sk, portid, &audit_retry_queue, AUDITD_UNICAST_RETRIES, nullptr,
				     kauditd_hold_skb)) {
		sk = nullptr;
		auditd_reset(ac);
	}
	// Runs even without a daemon, so that log readers get their copies and the main queue is
	// emptied. Testing ac avoids calling auditd_reset with null, which would drop a connection
	// registered in the meantime.
	if (kauditd_send_queue(sk, portid, &audit_queue, 1, kauditd_send_multicast_skb,
			       sk ? kauditd_retry_skb : kauditd_hold_skb) && ac)
		auditd_reset(ac);
	if (net)
		put_net(net);
}

extern "C" void kauditd_wake(void)
{
	if (kauditd_task)
		wake_up_interruptible(&kauditd_wait);
}

namespace {

int kauditd_thread(void *)
{
	set_freezable();
	while (!kthread_should_stop()) {
		kauditd_deliver();
		// The pass has emptied the main queue of what it found there, so a task waiting in
		// audit_log_start can go on. The waiters are exclusive, so one wake-up does not release
		// them all at once.
		wake_up(&audit_backlog_wait);
		// Only the main queue ends the sleep. Records in the hold and retry queues get their next
		// try in the pass that a new record brings.
		wait_event_freezable(kauditd_wait, kthread_should_stop() || skb_queue_len(&audit_queue));
	}
	return 0;
}

} // namespace

// Lets auditd_reset, which stands earlier in the file, reach kauditd_hold_skb.
extern "C" int kauditd_hold_skb_for(struct sk_buff *skb, int error)
{
	kauditd_hold_skb(skb, error);
	return 0;
}

// Boot options.
namespace {

// The words of "audit=" in any case.
bool audit_word_is(const char *str, const char *word)
{
	for (; *str && *word; str++, word++)
		if (tolower((unsigned char)*str) != *word)
			return false;
	// Both must end together, so neither of nor offx matches off. The word itself has to be given
	// in lower case.
	return !*str && !*word;
}

int audit_enable(char *str)
{
	if (audit_word_is(str, "off") || !strcmp(str, "0")) {
		audit_default = AUDIT_OFF;
		audit_initialized = AUDIT_DISABLED;
	} else if (audit_word_is(str, "on") || !strcmp(str, "1")) {
		audit_default = AUDIT_ON;
	} else {
		pr_err("audit: invalid 'audit' parameter value (%s)\n", str);
		// An unreadable value turns audit on, so a typing error does not silently disable it.
		audit_default = AUDIT_ON;
	}
	audit_enabled = audit_default;
	audit_ever_enabled |= !!audit_default;
	pr_info("%s\n", audit_default ? "enabled (after initialization)" : "disabled (until reboot)");
	return 1;
}
__setup("audit=", audit_enable);

int audit_backlog_limit_set(char *str)
{
	u32 limit;
	pr_info("audit_backlog_limit: ");
	// Base 0 accepts prefixed numbers, so 0x40 sets 64. A value that does not parse leaves the
	// limit as it was.
	if (kstrtouint(str, 0, &limit)) {
		pr_cont("using default of %u, unable to parse %s\n", audit_backlog_limit, str);
		return 1;
	}
	audit_backlog_limit = limit;
	pr_cont("%d\n", (int)audit_backlog_limit);
	return 1;
}
__setup("audit_backlog_limit=", audit_backlog_limit_set);

} // namespace

extern "C" int audit_core_init(void)
{
	if (audit_initialized == AUDIT_DISABLED)
		return 0;
	// Created once and kept if this function is called again.
	if (!audit_buffer_cache)
		audit_buffer_cache = kmem_cache_create("audit_buffer", sizeof(struct audit_buffer), 0,
						       SLAB_PANIC, nullptr);
	skb_queue_head_init(&audit_queue);
	skb_queue_head_init(&audit_retry_queue);
	skb_queue_head_init(&audit_hold_queue);
	pr_info("initializing netlink subsys (%s)\n", audit_default ? "enabled" : "disabled");
	// Set after the cache and queues are ready, because from here on audit_log_start hands out
	// buffers.
	audit_initialized = AUDIT_INITIALIZED;
	return 0;
}

extern "C" int audit_init(void)
{
	if (audit_initialized == AUDIT_DISABLED)
		return 0;
	audit_core_init();
	// The sockets come after the queues they feed; the host tests, which have no network
	// machine unless they ask for one, make them on their own.
	audit_netlink_init();
	struct task_struct *t = kthread_create(kauditd_thread, nullptr, "kauditd");
	if (IS_ERR(t))
		panic("audit: failed to start the kauditd thread (%d)\n", (int)PTR_ERR(t));
	// Stored before the thread first runs, so that code adding records from now on will wake it.
	kauditd_task = t;
	wake_up_process(t);
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "state=initialized audit_enabled=%u res=1", audit_enabled);
	return 0;
}
postcore_initcall(audit_init);
