// The audit socket of each network namespace: the checks on every message, the daemon's
// configuration requests, rule changes and listing, user-space records and the replies,
// which short-lived threads send once the request that asked for them has finished.
#define pr_fmt(fmt) "audit: " fmt

#include "audit_internal.h"

#include <ombri/atomic.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/kthread.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/tty.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/netlink.h>
#include <uapi/ombri/signal.h>

namespace {

// Filled in through audit_net_ops when the per-namespace operations are registered. Until then it
// is zero, which audit_get_sk takes to mean that no namespace has an audit socket yet.
unsigned int audit_net_id;

struct audit_net {
	struct sock *sk;
};

constexpr u32 AUDIT_BACKLOG_WAIT_TIME_MAX = 150000;

// The last task that signalled the daemon to stop, reload or rotate.
kuid_t audit_sig_uid = INVALID_UID;
// Stays at -1 until a signal is noted, so an AUDIT_SIGNAL_INFO request before that reports
// 0xffffffff as the pid.
pid_t audit_sig_pid = -1;
// Zero means no security context was noted; the reply then carries only the uid and the pid.
u32 audit_sig_sid;

} // namespace

// Returns null for a null namespace, before registration, and after audit_net_exit has cleared the
// pointer. No reference is taken on the socket.
extern "C" struct sock *audit_get_sk(const struct net *net)
{
	if (!net || !audit_net_id)
		return nullptr;
	auto *an = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
	return an ? an->sk : nullptr;
}

extern "C" int audit_signal_info(int sig, struct task_struct *t)
{
	// Only signals aimed at the registered daemon are noted, and each overwrites the one before,
	// so audit_signal_info_msg reports just the latest sender.
	if (auditd_test_task(t) && (sig == SIGTERM || sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2)) {
		audit_sig_pid = task_tgid_nr(current);
		kuid_t auid = audit_get_loginuid(current);
		// The login uid is preferred because it still names the person after a change of user; a
		// task that never logged in has none, and its current uid stands in.
		audit_sig_uid = uid_valid(auid) ? auid : current_uid();
		security_task_getsecid(current, &audit_sig_sid);
	}
	// Runs for every signal and target, whether or not the daemon was meant, and its result is the
	// result of the whole call.
	return audit_signal_info_syscall(t);
}

namespace {

// Replies.
struct sk_buff *audit_make_reply(int seq, int type, int done, int multi, const void *payload, int size)
{
	struct sk_buff *skb = nlmsg_new((size_t)size, GFP_KERNEL);
	if (!skb)
		return nullptr;
	// The closing message of a listing belongs to the multipart sequence too, so either argument
	// sets the flag. The type is not changed here: a caller that passes done must pass NLMSG_DONE
	// itself.
	int flags = (multi ? NLM_F_MULTI : 0) | (done ? NLM_F_MULTI : 0);
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, (u32)seq, type, size, flags);
	if (!nlh) {
		kfree_skb(skb);
		return nullptr;
	}
	// The closing message comes with a null payload and size 0, so the copy has to be skipped for
	// it.
	if (size)
		memcpy(nlmsg_data(nlh), payload, (size_t)size);
	return skb;
}

// Reply threads started and not yet done.
atomic_t audit_replies_running = ATOMIC_INIT(0);

// Where a reply goes: the requester's port in the requester's namespace.
struct audit_reply {
	// Holds a counted reference, given back in audit_reply_free: the thread runs after the request
	// is finished, when nothing else need keep the namespace alive.
	struct net *net;
	u32 portid;
	struct sk_buff_head q;
};

// Copies what is needed out of the request, since the buffer may be gone by the time the reply is
// sent. The caller owns the result until it passes it to audit_send_thread; on its own error paths
// it must call audit_reply_free.
struct audit_reply *audit_reply_for(struct sk_buff *request)
{
	auto *r = static_cast<struct audit_reply *>(kzalloc(sizeof(struct audit_reply), GFP_KERNEL));
	if (!r)
		return nullptr;
	r->net = get_net(sock_net(NETLINK_CB(request).sk));
	r->portid = NETLINK_CB(request).portid;
	skb_queue_head_init(&r->q);
	return r;
}

void audit_reply_free(struct audit_reply *r)
{
	// After a completed send the queue is already empty; on the error paths this drops the
	// messages that were built but never sent.
	skb_queue_purge(&r->q);
	put_net(r->net);
	kfree(r);
}

int audit_send_queued(void *arg)
{
	auto *r = static_cast<struct audit_reply *>(arg);
	// The request that asked has finished once the control lock is free again.
	audit_ctl_lock();
	// Taking the lock and letting it go at once is purely a wait. audit_receive holds it for the
	// whole datagram, so replies leave only after all of its messages have been handled and
	// acknowledged. Holding it while sending would block other requests behind a slow receiver.
	audit_ctl_unlock();
	struct sock *sk = audit_get_sk(r->net);
	struct sk_buff *skb;
	while ((skb = skb_dequeue(&r->q)))
		netlink_unicast(sk, skb, r->portid, 0);
	audit_reply_free(r);
	// Comes last, after the reply and its namespace reference are gone, so a zero from
	// audit_replies_pending means no thread still uses them.
	atomic_dec(&audit_replies_running);
	return 0;
}

// Takes over the reply whatever the outcome: the thread frees it when done, or it is freed here if
// no thread could be made. Callers must not touch it afterwards.
int audit_send_thread(struct audit_reply *r, const char *name)
{
	// Counted before the thread can run, or a quick thread could decrement first and the count
	// would drop below the number of replies still open.
	atomic_inc(&audit_replies_running);
	struct task_struct *t = kthread_create(audit_send_queued, r, "%s", name);
	if (IS_ERR(t)) {
		atomic_dec(&audit_replies_running);
		audit_reply_free(r);
		return (int)PTR_ERR(t);
	}
	wake_up_process(t);
	// Nobody stops the thread: it ends on its own, so the creator's reference goes now.
	put_task_struct(t);
	return 0;
}

// The payload is copied into the message before this returns, so callers may pass a local variable
// or free their buffer straight away. Failures are not reported: the request still counts as
// handled, but no reply arrives.
void audit_send_reply(struct sk_buff *request, int seq, int type, const void *payload, int size)
{
	struct audit_reply *r = audit_reply_for(request);
	if (!r)
		return;
	struct sk_buff *skb = audit_make_reply(seq, type, 0, 0, payload, size);
	if (!skb) {
		audit_reply_free(r);
		return;
	}
	skb_queue_tail(&r->q, skb);
	audit_send_thread(r, "audit_send_reply");
}

// Carries the reply under construction and the request's sequence number through the single void
// pointer that audit_list_rules_each passes on.
struct audit_listing {
	struct audit_reply *r;
	int seq;
};

int audit_list_one(void *arg, const struct audit_rule_data *rule, size_t size)
{
	auto *l = static_cast<struct audit_listing *>(arg);
	// Each rule is sent with its own size, since the strings that follow the fixed part make rules
	// differ in length.
	struct sk_buff *skb = audit_make_reply(l->seq, AUDIT_LIST_RULES, 0, 1, rule, (int)size);
	if (!skb)
		return -ENOMEM;
	skb_queue_tail(&l->r->q, skb);
	return 0;
}

} // namespace

extern "C" int audit_replies_pending(void) { return atomic_read(&audit_replies_running); }

// Every rule as an AUDIT_LIST_RULES message, then the closing message, to the requester.
extern "C" int audit_list_rules_send(struct sk_buff *request, int seq)
{
	struct audit_reply *r = audit_reply_for(request);
	if (!r)
		return -ENOMEM;
	struct audit_listing l = {r, seq};
	// The complete listing is queued before any of it is sent. If a rule or the closing message
	// cannot be built, the queue is dropped and the requester gets an error instead of a listing
	// that stops halfway.
	int n = audit_list_rules_each(audit_list_one, &l);
	struct sk_buff *done = n >= 0 ? audit_make_reply(seq, NLMSG_DONE, 1, 1, nullptr, 0) : nullptr;
	if (!done) {
		audit_reply_free(r);
		// A negative n is the error of the walk itself; otherwise it was the closing message that
		// could not be allocated.
		return n < 0 ? n : -ENOMEM;
	}
	skb_queue_tail(&r->q, done);
	return audit_send_thread(r, "audit_send_list");
}

namespace {

// The checks every message passes before it is handled.
int audit_netlink_ok(struct sk_buff *skb, u16 msg_type)
{
	switch (msg_type) {
	case AUDIT_LIST:
	case AUDIT_ADD:
	case AUDIT_DEL:
		// The old fixed-size rule requests are refused for everyone, before any rights are looked
		// at.
		return -EOPNOTSUPP;
	case AUDIT_GET:
	case AUDIT_SET:
	case AUDIT_GET_FEATURE:
	case AUDIT_SET_FEATURE:
	case AUDIT_LIST_RULES:
	case AUDIT_ADD_RULE:
	case AUDIT_DEL_RULE:
	case AUDIT_SIGNAL_INFO:
	case AUDIT_TTY_GET:
	case AUDIT_TTY_SET:
	case AUDIT_TRIM:
	case AUDIT_MAKE_EQUIV:
		// Requests that read or change the audit state need both the initial pid namespace and the
		// control capability. User-space records below need only the write capability, and may
		// come from any pid namespace.
		if (task_active_pid_ns(current) != &init_pid_ns)
			return -EPERM;
		if (!netlink_capable(skb, CAP_AUDIT_CONTROL))
			return -EPERM;
		return 0;
	case AUDIT_USER:
		break;
	default:
		if ((msg_type >= AUDIT_FIRST_USER_MSG && msg_type <= AUDIT_LAST_USER_MSG) ||
		    (msg_type >= AUDIT_FIRST_USER_MSG2 && msg_type <= AUDIT_LAST_USER_MSG2))
			break;
		return -EINVAL;
	}
	return netlink_capable(skb, CAP_AUDIT_WRITE) ? 0 : -EPERM;
}

// "pid=%d uid=%u " with the session and the context: the prefix of the records that
// answer a request.
struct audit_buffer *audit_log_common_recv_msg(int type)
{
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, type);
	// Callers treat null as no record to write and carry on, so a request's result does not depend
	// on whether its record could be started.
	if (!ab)
		return nullptr;
	audit_log_format(ab, "pid=%d uid=%u ", task_tgid_vnr(current),
			 from_kuid(&init_user_ns, current_uid()));
	audit_log_session_info(ab);
	audit_log_task_context(ab);
	return ab;
}

// Changes one setting and records the attempt. While auditing is off nothing is recorded; when
// locked, the refusal is recorded and -EPERM returned. If the record itself fails, the value stays
// as it was and that error is returned, so no change goes through unrecorded while auditing is on.
int audit_do_config_change(const char *name, u32 *to_change, u32 new_value)
{
	int rc = 0;
	u32 old = *to_change;
	bool allow = audit_enabled != AUDIT_LOCKED;
	// Tests the state before the change. When the setting is audit_enabled itself, going from 0 to
	// 1 therefore leaves no record here, while going from 1 to 0 does.
	if (audit_enabled != AUDIT_OFF) {
		rc = audit_log_config_change(name, new_value, old, allow);
		if (rc)
			allow = false;
	}
	if (allow)
		WRITE_ONCE(*to_change, new_value);
	else if (!rc)
		rc = -EPERM;
	return rc;
}

int audit_set_enabled(u32 state)
{
	if (state > AUDIT_LOCKED)
		return -EINVAL;
	// Once the state is AUDIT_LOCKED this is refused as well, so the lock cannot be lifted by a
	// later request.
	int rc = audit_do_config_change("audit_enabled", &audit_enabled, state);
	// Only ever gains the bit: switching auditing off later does not clear it.
	if (!rc)
		audit_ever_enabled |= !!state;
	return rc;
}

int audit_set_failure(u32 state)
{
	if (state > AUDIT_FAIL_PANIC)
		return -EINVAL;
	return audit_do_config_change("audit_failure", &audit_failure, state);
}

int audit_set_backlog_wait_time(u32 timeout)
{
	if (timeout > AUDIT_BACKLOG_WAIT_TIME_MAX)
		return -EINVAL;
	return audit_do_config_change("audit_backlog_wait_time", &audit_backlog_wait_time, timeout);
}

// Asks the registered daemon whether it is still there by telling it who replaces it.
void auditd_probe(pid_t new_pid)
{
	// The payload is the pid of the would-be successor, or 0 when the request is to unregister.
	u32 pvnr = (u32)new_pid;
	struct sk_buff *skb = audit_make_reply(0, AUDIT_REPLACE, 0, 0, &pvnr, sizeof(pvnr));
	if (skb)
		auditd_send_unicast_skb(skb);
}

// Registers the caller as the daemon (its own pid) or unregisters the present one (0). A task can
// name only itself, so any other pid gives -EINVAL.
int audit_set_pid(struct sk_buff *skb, pid_t new_pid)
{
	struct pid *req_pid = task_tgid(current);
	if (new_pid && new_pid != pid_vnr(req_pid))
		return -EINVAL;
	pid_t auditd_pid = auditd_pid_vnr();
	if (auditd_pid) {
		auditd_probe(new_pid);
		// Read again because a failed probe may have dropped a dead daemon. If it is now 0 the
		// place is free and the request goes on, with 0 as the old pid in the record.
		auditd_pid = auditd_pid_vnr();
		if (auditd_pid) {
			// With a daemon still there, a newcomer gets -EEXIST, even the daemon registering a
			// second time. Unregistering is left to the daemon itself; anyone else gets -EACCES.
			if (new_pid || auditd_pid != pid_vnr(req_pid)) {
				audit_log_config_change("audit_pid", (u32)new_pid, (u32)auditd_pid, 0);
				return new_pid ? -EEXIST : -EACCES;
			}
		}
	}
	if (new_pid) {
		int err = auditd_set(req_pid, NETLINK_CB(skb).portid, sock_net(NETLINK_CB(skb).sk));
		if (audit_enabled != AUDIT_OFF)
			audit_log_config_change("audit_pid", (u32)new_pid, (u32)auditd_pid, err ? 0 : 1);
		if (err)
			return err;
		// Records may have queued up while no daemon was connected; waking kauditd gets them
		// delivered without waiting for the next one.
		kauditd_wake();
	} else {
		if (audit_enabled != AUDIT_OFF)
			audit_log_config_change("audit_pid", (u32)new_pid, (u32)auditd_pid, 1);
		auditd_reset(nullptr);
	}
	return 0;
}

// Each field's place in the status: a field whose bit is set must lie inside the request,
// or a short request would apply the zeros it never sent.
struct status_field {
	u32 bit;
	// Offset just past the field. In the user-space layout mask, enabled, failure and pid take
	// four bytes each, so a request with the pid bit set must be at least 16 bytes long.
	size_t end;
};
constexpr status_field status_fields[] = {
	{AUDIT_STATUS_ENABLED, offsetof(struct audit_status, enabled) + 4},
	{AUDIT_STATUS_FAILURE, offsetof(struct audit_status, failure) + 4},
	{AUDIT_STATUS_PID, offsetof(struct audit_status, pid) + 4},
	{AUDIT_STATUS_RATE_LIMIT, offsetof(struct audit_status, rate_limit) + 4},
	{AUDIT_STATUS_BACKLOG_LIMIT, offsetof(struct audit_status, backlog_limit) + 4},
	{AUDIT_STATUS_BACKLOG_WAIT_TIME, offsetof(struct audit_status, backlog_wait_time) + 4},
	{AUDIT_STATUS_LOST, offsetof(struct audit_status, lost) + 4},
};

int audit_set_status(struct sk_buff *skb, const void *data, size_t data_len)
{
	struct audit_status s = {};
	// Accepts requests shorter or longer than this structure: missing bytes read as zero and extra
	// ones are ignored.
	memcpy(&s, data, data_len < sizeof(s) ? data_len : sizeof(s));
	// A mask that did not arrive whole must not select anything; the request then changes nothing
	// and returns 0.
	if (data_len < sizeof(s.mask))
		s.mask = 0;
	for (const auto &f : status_fields)
		if ((s.mask & f.bit) && data_len < f.end)
			return -EINVAL;
	int err;
	// The fields are applied one by one in this order, and the first failure ends the request.
	// Those before it stay applied: a bad failure mode, for instance, does not undo a new enabled
	// state.
	if (s.mask & AUDIT_STATUS_ENABLED && (err = audit_set_enabled(s.enabled)) < 0)
		return err;
	if (s.mask & AUDIT_STATUS_FAILURE && (err = audit_set_failure(s.failure)) < 0)
		return err;
	if (s.mask & AUDIT_STATUS_PID && (err = audit_set_pid(skb, (pid_t)s.pid)) < 0)
		return err;
	if (s.mask & AUDIT_STATUS_RATE_LIMIT &&
	    (err = audit_do_config_change("audit_rate_limit", &audit_rate_limit, s.rate_limit)) < 0)
		return err;
	if (s.mask & AUDIT_STATUS_BACKLOG_LIMIT &&
	    (err = audit_do_config_change("audit_backlog_limit", &audit_backlog_limit, s.backlog_limit)) < 0)
		return err;
	if (s.mask & AUDIT_STATUS_BACKLOG_WAIT_TIME && (err = audit_set_backlog_wait_time(s.backlog_wait_time)) < 0)
		return err;
	if (s.mask & AUDIT_STATUS_LOST) {
		u32 lost = audit_lost_reset();
		audit_log_config_change("lost", 0, lost, 1);
		// The old count is the result. If it is not zero, audit_receive sees a non-zero value and
		// acknowledges with it even when no acknowledgement was asked for.
		return (int)lost;
	}
	return 0;
}

// Indexed by feature number, so the order must follow the bits that AUDIT_FEATURE_TO_MASK gives.
const char *const audit_feature_names[2] = {"only_unset_loginuid", "loginuid_immutable"};

void audit_log_feature_change(int which, u32 old_feature, u32 new_feature, u32 old_lock, u32 new_lock, int res)
{
	if (audit_enabled == AUDIT_OFF)
		return;
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_FEATURE_CHANGE);
	if (!ab)
		return;
	audit_log_task_info(ab);
	audit_log_format(ab, " feature=%s old=%u new=%u old_lock=%u new_lock=%u res=%d", audit_feature_names[which],
			 !!old_feature, !!new_feature, !!old_lock, !!new_lock, res);
	audit_log_end(ab);
}

int audit_set_feature(const struct audit_features *uaf)
{
	// First pass only checks. Nothing may change until every selected feature has passed, so a
	// request with one locked feature is refused whole.
	for (int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		u32 feature = AUDIT_FEATURE_TO_MASK(i);
		if (!(feature & uaf->mask))
			continue;
		u32 old_feature = audit_features_set & feature;
		u32 new_feature = uaf->features & feature;
		u32 old_lock = audit_features_lock & feature;
		// Asking for the value a locked feature already has is no change and is let through.
		if (old_lock && new_feature != old_feature) {
			audit_log_feature_change(i, old_feature, new_feature, old_lock, old_lock, 0);
			return -EPERM;
		}
	}
	for (int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		u32 feature = AUDIT_FEATURE_TO_MASK(i);
		if (!(feature & uaf->mask))
			continue;
		u32 old_feature = audit_features_set & feature;
		u32 new_feature = uaf->features & feature;
		u32 old_lock = audit_features_lock & feature;
		// Locks are only added, never removed. With bit 0 in mask, features and lock, the feature
		// is set and locked; a later request with that bit in mask but not in features fails in
		// the first pass.
		u32 new_lock = (uaf->lock | audit_features_lock) & feature;
		audit_features_set = (audit_features_set & ~feature) | new_feature;
		audit_features_lock |= new_lock;
		audit_log_feature_change(i, old_feature, new_feature, old_lock, new_lock, 1);
	}
	return 0;
}

void audit_get_feature(struct sk_buff *skb, int seq)
{
	struct audit_features af = {AUDIT_FEATURE_VERSION, ~0u, audit_features_set, audit_features_lock};
	audit_send_reply(skb, seq, AUDIT_GET_FEATURE, &af, sizeof(af));
}

// A message that is dropped because auditing is off, it is too short or the filter rejects it
// still returns 0, so the sender is not told that nothing was recorded.
int audit_user_msg(u16 msg_type, char *str, size_t data_len)
{
	if (!audit_enabled && msg_type != AUDIT_USER_AVC)
		return 0;
	if (data_len < 2)
		return 0;
	if (audit_filter_list_match(msg_type, AUDIT_FILTER_USER) != 1)
		return 0;
	// What the terminal layer holds for this process goes first; a process whose input
	// is not audited has nothing held (the push refuses), and its record is kept all the same.
	if (msg_type == AUDIT_USER_TTY)
		tty_audit_push();
	struct audit_buffer *ab = audit_log_common_recv_msg(msg_type);
	if (!ab)
		return 0;
	if (msg_type != AUDIT_USER_TTY) {
		// The last byte is overwritten, not appended to: text sent without its terminator loses a
		// character, so five bytes "hello" are recorded as "hell".
		str[data_len - 1] = '\0';
		audit_log_format(ab, " msg='%.*s'", AUDIT_MESSAGE_TEXT_MAX, str);
	} else {
		audit_log_format(ab, " data=");
		// Terminal data may hold any bytes and is logged by length; just one closing NUL is taken
		// off. The length was at least 2, so at least one byte remains.
		if (str[data_len - 1] == '\0')
			data_len--;
		audit_log_n_untrustedstring(ab, str, data_len);
	}
	audit_log_end(ab);
	return 0;
}

int audit_rule_msg(u16 msg_type, u32 seq, void *data, size_t data_len)
{
	// Guarantees only the fixed part of the rule; data_len goes along so that the strings after it
	// can be measured against what was sent.
	if (data_len < sizeof(struct audit_rule_data))
		return -EINVAL;
	if (audit_enabled == AUDIT_LOCKED) {
		// The refusal is recorded here because audit_rule_change is not reached when the
		// configuration is locked.
		struct audit_buffer *ab = audit_log_common_recv_msg(AUDIT_CONFIG_CHANGE);
		if (ab) {
			audit_log_format(ab, " op=%s audit_enabled=%d res=0",
					 msg_type == AUDIT_ADD_RULE ? "add_rule" : "remove_rule", (int)audit_enabled);
			audit_log_end(ab);
		}
		return -EPERM;
	}
	return audit_rule_change(msg_type, (int)seq, data, data_len);
}

// Two lengths, then the two names they measure.
int audit_make_equiv_msg(const void *data, size_t data_len)
{
	u32 sizes[2];
	if (data_len < sizeof(sizes))
		return -EINVAL;
	memcpy(sizes, data, sizeof(sizes));
	size_t rest = data_len - sizeof(sizes);
	// Written as a subtraction so that it cannot wrap. With rest 10 and sizes 4 and 0xfffffffe, a
	// 32-bit sum would be 2 and pass; comparing the second size with 10 - 4 = 6 rejects it. The
	// first size is tested earlier, so the subtraction stays non-negative.
	if (!sizes[0] || !sizes[1] || sizes[0] > rest || sizes[1] > rest - sizes[0])
		return -EINVAL;
	if (sizes[0] > PATH_MAX || sizes[1] > PATH_MAX)
		return -ENAMETOOLONG;
	const char *old_name = static_cast<const char *>(data) + sizeof(sizes);
	const char *new_name = old_name + sizes[0];
	// The names are looked up: a NUL inside one would look up a shorter name than was sent.
	if (memchr(old_name, 0, sizes[0]) || memchr(new_name, 0, sizes[1]))
		return -EINVAL;
	// The names arrive without a terminator, back to back, so each needs its own terminated copy
	// for the lookup.
	char *old_s = kmemdup_nul(old_name, sizes[0], GFP_KERNEL);
	char *new_s = kmemdup_nul(new_name, sizes[1], GFP_KERNEL);
	int err = old_s && new_s ? audit_tree_make_equiv(old_s, new_s) : -ENOMEM;
	kfree(old_s);
	kfree(new_s);
	// Written on failure too, and from the names in the message itself, so it does not need the
	// copies, which may never have been allocated.
	struct audit_buffer *ab = audit_log_common_recv_msg(AUDIT_CONFIG_CHANGE);
	if (ab) {
		audit_log_format(ab, " op=make_equiv old=");
		audit_log_n_untrustedstring(ab, old_name, sizes[0]);
		audit_log_format(ab, " new=");
		audit_log_n_untrustedstring(ab, new_name, sizes[1]);
		audit_log_format(ab, " res=%d", !err);
		audit_log_end(ab);
	}
	return err;
}

int audit_signal_info_msg(struct sk_buff *skb, u32 seq)
{
	char *ctx = nullptr;
	u32 len = 0;
	if (audit_sig_sid) {
		int err = security_secid_to_secctx(audit_sig_sid, &ctx, &len);
		if (err)
			return err;
	}
	// The reply is the uid in four bytes, the pid in four, then the context, unterminated; the
	// receiver gets its length from the message size. With a context of 20 bytes the reply is 28.
	size_t size = 8 + len;
	auto *sig = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
	if (!sig) {
		if (ctx)
			security_release_secctx(ctx, len);
		return -ENOMEM;
	}
	u32 uid = from_kuid(&init_user_ns, audit_sig_uid);
	u32 pid = (u32)audit_sig_pid;
	memcpy(sig, &uid, 4);
	memcpy(sig + 4, &pid, 4);
	if (ctx) {
		memcpy(sig + 8, ctx, len);
		security_release_secctx(ctx, len);
	}
	audit_send_reply(skb, (int)seq, AUDIT_SIGNAL_INFO, sig, (int)size);
	kfree(sig);
	return 0;
}

int audit_tty_set(const void *data, size_t data_len)
{
	struct audit_tty_status s = {};
	memcpy(&s, data, data_len < sizeof(s) ? data_len : sizeof(s));
	// Both values must be 0 or 1. A bad request changes nothing but is still recorded, with res=0.
	int err = (s.enabled & ~1u) || (s.log_passwd & ~1u) ? -EINVAL : 0;
	unsigned int t = READ_ONCE(current->signal->audit_tty);
	if (!err) {
		unsigned int v = (s.enabled ? AUDIT_TTY_ENABLE : 0) | (s.log_passwd ? AUDIT_TTY_LOG_PASSWD : 0);
		// The exchange returns exactly the value it replaced, so the record's old values are right
		// even if something else changes the setting at the same time.
		t = xchg(&current->signal->audit_tty, v);
	}
	u32 old_enabled = t & AUDIT_TTY_ENABLE;
	// Brought down to 0 or 1, as this flag is not the lowest bit and would otherwise be logged as
	// its mask value.
	u32 old_log_passwd = !!(t & AUDIT_TTY_LOG_PASSWD);
	struct audit_buffer *ab = audit_log_common_recv_msg(AUDIT_CONFIG_CHANGE);
	if (ab) {
		// After a refused request the new values repeat the old ones: with enabled at 1 and a
		// request for 2, the record says old 1, new 1, res=0.
		audit_log_format(ab, " op=tty_set old-enabled=%d new-enabled=%d old-log_passwd=%d new-log_passwd=%d res=%d",
				 (int)old_enabled, (int)(err ? old_enabled : s.enabled), (int)old_log_passwd,
				 (int)(err ? old_log_passwd : s.log_passwd), !err);
		audit_log_end(ab);
	}
	return err;
}

int audit_receive_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	u16 msg_type = nlh->nlmsg_type;
	// Rights are checked before the payload is read, and unknown types end here, which is what
	// lets the default case below treat the rest as user records.
	int err = audit_netlink_ok(skb, msg_type);
	if (err)
		return err;
	u32 seq = nlh->nlmsg_seq;
	void *data = nlmsg_data(nlh);
	size_t data_len = (size_t)nlmsg_len(nlh);

	switch (msg_type) {
	case AUDIT_GET: {
		struct audit_status s = {};
		s.enabled = audit_enabled;
		s.failure = audit_failure;
		s.pid = (u32)auditd_pid_vnr();
		s.rate_limit = audit_rate_limit;
		s.backlog_limit = audit_backlog_limit;
		s.lost = audit_lost_count();
		s.backlog = skb_queue_len(&audit_queue);
		s.feature_bitmap = AUDIT_FEATURE_BITMAP_ALL;
		s.backlog_wait_time = audit_backlog_wait_time;
		audit_send_reply(skb, (int)seq, AUDIT_GET, &s, sizeof(s));
		return 0;
	}
	case AUDIT_SET:
		return audit_set_status(skb, data, data_len);
	case AUDIT_GET_FEATURE:
		audit_get_feature(skb, (int)seq);
		return 0;
	case AUDIT_SET_FEATURE: {
		if (data_len < sizeof(struct audit_features))
			return -EINVAL;
		struct audit_features uaf;
		memcpy(&uaf, data, sizeof(uaf));
		err = audit_set_feature(&uaf);
		if (err)
			return err;
		// A successful change is answered with the resulting state, so the requester sees which
		// features and locks are now in force.
		audit_get_feature(skb, (int)seq);
		return 0;
	}
	case AUDIT_ADD_RULE:
	case AUDIT_DEL_RULE:
		return audit_rule_msg(msg_type, seq, data, data_len);
	case AUDIT_LIST_RULES:
		return audit_list_rules_send(skb, (int)seq);
	case AUDIT_TRIM: {
		audit_tree_trim_all();
		struct audit_buffer *ab = audit_log_common_recv_msg(AUDIT_CONFIG_CHANGE);
		if (ab) {
			audit_log_format(ab, " op=trim res=1");
			audit_log_end(ab);
		}
		return 0;
	}
	case AUDIT_MAKE_EQUIV:
		return audit_make_equiv_msg(data, data_len);
	case AUDIT_SIGNAL_INFO:
		return audit_signal_info_msg(skb, seq);
	case AUDIT_TTY_GET: {
		unsigned int t = READ_ONCE(current->signal->audit_tty);
		struct audit_tty_status s = {t & AUDIT_TTY_ENABLE, !!(t & AUDIT_TTY_LOG_PASSWD)};
		audit_send_reply(skb, (int)seq, AUDIT_TTY_GET, &s, sizeof(s));
		return 0;
	}
	case AUDIT_TTY_SET:
		return audit_tty_set(data, data_len);
	default:
		return audit_user_msg(msg_type, static_cast<char *>(data), data_len);
	}
}

// Each message of the datagram in turn, acknowledged on error or when asked.
void audit_receive(struct sk_buff *skb)
{
	audit_ctl_lock();
	int len = (int)skb->len;
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	// A header length below NLMSG_HDRLEN would not move past the header, and one above len would
	// read beyond the buffer; either ends the walk, and the rest of the datagram is ignored
	// without an acknowledgement.
	while (len >= NLMSG_HDRLEN && nlh->nlmsg_len >= (u32)NLMSG_HDRLEN && nlh->nlmsg_len <= (u32)len) {
		int err = audit_receive_msg(skb, nlh);
		// An error in one message does not stop the ones after it; each gets its own answer.
		if (err || (nlh->nlmsg_flags & NLM_F_ACK))
			netlink_ack(skb, nlh, err, nullptr);
		nlh = NLMSG_NEXT(nlh, len);
	}
	audit_ctl_unlock();
}

// Reading the log group needs its own right.
int audit_multicast_bind(struct net *, int)
{
	return capable(CAP_AUDIT_READ) ? 0 : -EPERM;
}

int audit_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = AUDIT_NLGRP_MAX;
	cfg.input = audit_receive;
	cfg.bind = audit_multicast_bind;
	// Lets tasks without network administration rights join the log group, which leaves
	// audit_multicast_bind as the check on who may read it.
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	auto *an = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
	an->sk = netlink_kernel_create(net, NETLINK_AUDIT, &cfg);
	if (!an->sk) {
		// audit_panic acts according to the failure mode and may return, so the error still has to
		// be passed on.
		audit_panic("cannot initialize netlink socket in namespace");
		return -ENOMEM;
	}
	// A daemon whose queue stays full costs kauditd a tenth of a second per try.
	an->sk->sk_sndtimeo = HZ / 10;
	return 0;
}

void audit_net_exit(struct net *net)
{
	auto *an = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
	netlink_kernel_release(an->sk);
	// Cleared so that audit_get_sk gives null rather than a released socket.
	an->sk = nullptr;
}

struct pernet_operations audit_net_ops = {
	.init = audit_net_init,
	.exit = audit_net_exit,
	.id = &audit_net_id,
	.size = sizeof(struct audit_net),
};

} // namespace

extern "C" int audit_netlink_init(void)
{
	// Makes repeated calls harmless: the operations must be registered only once. A failed attempt
	// leaves it false, so a later call tries again.
	static bool registered;
	if (registered)
		return 0;
	int err = register_pernet_subsys(&audit_net_ops);
	if (!err)
		registered = true;
	return err;
}
