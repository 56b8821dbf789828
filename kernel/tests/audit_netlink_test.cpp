// The audit socket from a program's NETLINK_AUDIT socket: the status and its changes with
// their checks, the locked configuration, the daemon's registration and the records sent
// to it and to the log group, the message checks, user records, the terminal flags, and
// rules added, listed and deleted over the wire. kauditd does not run: a case moves the
// records itself with one delivery pass, or reads them from the main queue.
#include <gtest/gtest.h>

#include "../../net/netlink/tests/netlink_fixture.h"
#include "audit_rule_req.h"
#include "../audit_internal.h"

#include <ombri/pid.h>
#include <ombri/signal_struct.h>
#include <ombri/tty.h>
#include <uapi/ombri/capability.h>

namespace {

using namespace nl_test;

// Each case runs inside run_audit, which puts the shared audit state back to known values before
// and after it. An audit_client sends requests over a real socket and sorts acknowledgements from
// other messages, while drain empties a kernel queue so that the records a request left can be
// compared in order. Since a drained record is no longer there to be delivered, the place of each
// drain decides what a later kauditd_deliver sends and what a later count finds.
struct Rec {
	int type;
	std::string text;
};

std::vector<Rec> drain(struct sk_buff_head *q = &audit_queue)
{
	std::vector<Rec> out;
	struct sk_buff *skb;
	while ((skb = skb_dequeue(q))) {
		struct nlmsghdr *nlh = nlmsg_hdr(skb);
		// The body length is taken from the buffer's own length less the netlink header, and the
		// text need not end in a NUL.
		out.push_back({nlh->nlmsg_type, std::string((const char *)nlmsg_data(nlh), skb->len - NLMSG_HDRLEN)});
		kfree_skb(skb);
	}
	return out;
}

// The records of one type, their text after the stamp.
std::vector<std::string> texts_of(const std::vector<Rec> &recs, int type)
{
	std::vector<std::string> out;
	// Expects the stamp's closing "): " in every record of the type: "audit(...): op=set" yields
	// "op=set".
	for (auto &r : recs)
		if (r.type == type)
			out.push_back(r.text.substr(r.text.find("): ") + 3));
	return out;
}

// Writes the variables directly, because a configuration locked by a case would refuse the same
// changes sent as requests.
void audit_defaults()
{
	audit_enabled = AUDIT_ON;
	audit_default = AUDIT_ON;
	audit_failure = AUDIT_FAIL_PRINTK;
	audit_backlog_limit = 64;
	audit_backlog_wait_time = 15000;
	audit_rate_limit = 0;
	audit_features_set = 0;
	audit_features_lock = 0;
	auditd_reset(nullptr);
	audit_lost_reset();
	// The queues are emptied last, so that any record left by the resets above goes too.
	drain();
	drain(&audit_hold_queue);
	drain(&audit_retry_queue);
}

// Runs a case with the audit sockets made and the configuration at its defaults.
void run_audit(std::function<void(user_memory &)> fn)
{
	run([&](user_memory &um) {
		// The core and its socket are set up once per test process, by whichever case runs first;
		// later cases only reset the state.
		static bool up;
		if (!up) {
			up = true;
			audit_core_init();
			ASSERT_EQ(audit_netlink_init(), 0);
		}
		audit_defaults();
		fn(um);
		audit_defaults();
		// Waits for RCU callbacks the case left pending, such as frees, before its surroundings
		// are taken down.
		rcu_barrier();
	});
}

// For a block the task's committed record lacks one capability: a socket opened meanwhile
// keeps that record as its opener's for as long as it lives.
struct lacking {
	int cap;
	explicit lacking(int cap_) : cap(cap_) { change(false); }
	~lacking() { change(true); }
	// Works on a copy of the credentials and then installs it, so a socket opened earlier keeps
	// the old record. Only the effective set changes, and the destructor raises the capability
	// again, which assumes it was held before.
	void change(bool raise)
	{
		struct cred *c = prepare_creds();
		ASSERT_NE(c, nullptr);
		if (raise)
			cap_raise(c->cap_effective, cap);
		else
			cap_lower(c->cap_effective, cap);
		commit_creds(c);
	}
};

struct audit_client {
	user_memory &um;
	long fd;
	u32 seq = 1;
	explicit audit_client(user_memory &um_, u32 groups = 0) : um(um_)
	{
		fd = nl_socket(NETLINK_AUDIT);
		EXPECT_GE(fd, 0);
		// Kept rather than checked here, since one case expects the bind to be refused.
		bind_err = nl_bind(um, (int)fd, 0, groups);
	}
	~audit_client() { sys_close((unsigned int)fd); }
	long bind_err;
	// What arrived beside the acknowledgements (notices the kernel sent meanwhile).
	std::vector<message> others;

	// Each request takes the next sequence number, so the latest one sent is seq - 1.
	std::vector<u8> request(u16 type, const void *payload, size_t n, u16 flags)
	{
		msg_builder m;
		m.msg(type, (u16)(NLM_F_REQUEST | flags), seq++).put(payload, n);
		m.end();
		return m.b;
	}
	// The error of a request that asks for its acknowledgement.
	int error_of(u16 type, const void *payload, size_t n)
	{
		auto r = exchange(um, (int)fd, request(type, payload, n, NLM_F_ACK));
		// The value 1 stands for "no acknowledgement yet". Zero, negative errors and a positive
		// count such as 3 can be told apart from it, but an answer of 1 cannot.
		int err = 1;
		for (auto &m : r) {
			if (m.h.nlmsg_type == NLMSG_ERROR && err == 1)
				err = m.error();
			else
				others.push_back(m);
		}
		if (err != 1)
			return err;
		ADD_FAILURE() << "no acknowledgement for type " << type;
		return 1;
	}
	// The messages that answer a request, up to the first that is not part of a listing.
	std::vector<message> replies(u16 type, const void *payload, size_t n)
	{
		// Sent without NLM_F_ACK, so that only the answer itself comes back. The expected return
		// is the header plus the payload: 16 for an empty request.
		EXPECT_EQ(nl_send(um, (int)fd, request(type, payload, n, 0)), (long)NLMSG_LENGTH(n));
		return wait_for(1);
	}
	// Blocks until a message other than a listing's part arrives (or count messages).
	std::vector<message> wait_for(size_t count)
	{
		// The count must be at least 1, as the last message is looked at once it is reached.
		std::vector<message> all;
		for (;;) {
			received r = nl_recv(um, (int)fd, 65536, 0);
			// A failed or empty receive ends the wait with whatever has arrived, and the caller's
			// size check then reports it.
			if (r.ret <= 0)
				break;
			for (auto &x : messages_of(r.data))
				all.push_back(x);
			// The closing NLMSG_DONE carries NLM_F_MULTI as well, so the flag alone would keep the
			// loop waiting after a listing's end. Two rules and their end thus come back as three
			// messages, even with a count of 1.
			if (all.size() >= count && !(all.back().h.nlmsg_flags & NLM_F_MULTI && all.back().h.nlmsg_type != NLMSG_DONE))
				break;
		}
		return all;
	}
	struct audit_status status()
	{
		struct audit_status s = {};
		auto r = replies(AUDIT_GET, nullptr, 0);
		EXPECT_EQ(r.size(), 1u);
		if (r.size() == 1) {
			EXPECT_EQ(r[0].h.nlmsg_type, AUDIT_GET);
			EXPECT_EQ(r[0].h.nlmsg_seq, seq - 1) << "the reply names the request";
			EXPECT_EQ(r[0].payload.size(), sizeof(s));
			// Copies no more than either side holds, so a reply of the wrong size fails the check
			// above without overrunning s.
			memcpy(&s, r[0].payload.data(), r[0].payload.size() < sizeof(s) ? r[0].payload.size() : sizeof(s));
		}
		return s;
	}
	// The struct is passed by value, so writing the mask leaves the caller's copy alone. A shorter
	// len cuts the request off to test fields lying beyond its end.
	int set(u32 mask, struct audit_status s, size_t len = sizeof(struct audit_status))
	{
		s.mask = mask;
		return error_of(AUDIT_SET, &s, len);
	}
};

TEST(AuditNetlink, GetAnswersTheStatus)
{
	run_audit([](user_memory &um) {
		audit_client c(um);
		struct audit_status s = c.status();
		EXPECT_EQ(s.mask, 0u);
		// These are the values audit_defaults wrote, with 1 for both AUDIT_ON and
		// AUDIT_FAIL_PRINTK; the pid is 0 because no daemon has registered.
		EXPECT_EQ(s.enabled, 1u);
		EXPECT_EQ(s.failure, 1u);
		EXPECT_EQ(s.pid, 0u);
		EXPECT_EQ(s.backlog_limit, 64u);
		EXPECT_EQ(s.feature_bitmap, 0x7fu);
		EXPECT_EQ(s.backlog_wait_time, 15000u);
	});
}

TEST(AuditNetlink, SetChecksEachFieldItNames)
{
	run_audit([](user_memory &um) {
		audit_client c(um);
		struct Case {
			const char *what;
			u32 mask;
			struct audit_status s;
			size_t len;
			int expect;
			u32 limit_after = 64;
		};
		struct audit_status wait_over = {}, wait_max = {}, enabled3 = {}, failure3 = {}, limit = {};
		wait_over.backlog_wait_time = 150001;
		wait_max.backlog_wait_time = 150000;
		enabled3.enabled = 3;
		failure3.failure = 3;
		limit.backlog_limit = 100;
		const Case cases[] = {
			{"wait time over the bound", AUDIT_STATUS_BACKLOG_WAIT_TIME, wait_over, 40, -EINVAL},
			{"wait time at the bound", AUDIT_STATUS_BACKLOG_WAIT_TIME, wait_max, 40, 0},
			// A short request naming the wait time would set it to the zero it never sent.
			{"wait time outside a 24-byte request", AUDIT_STATUS_BACKLOG_WAIT_TIME, {}, 24, -EINVAL},
			{"backlog limit inside a 24-byte request", AUDIT_STATUS_BACKLOG_LIMIT, limit, 24, 0, 100},
			{"limit inside, wait time outside", AUDIT_STATUS_BACKLOG_LIMIT | AUDIT_STATUS_BACKLOG_WAIT_TIME,
			 {}, 24, -EINVAL},
			{"enabled 3", AUDIT_STATUS_ENABLED, enabled3, 40, -EINVAL},
			{"failure 3", AUDIT_STATUS_FAILURE, failure3, 40, -EINVAL},
		};
		for (const auto &k : cases) {
			// Put back directly rather than by a request, which would add records to those counted
			// below.
			audit_backlog_wait_time = 15000;
			audit_backlog_limit = 64;
			EXPECT_EQ(c.set(k.mask, k.s, k.len), k.expect) << k.what;
			struct audit_status now = c.status();
			EXPECT_EQ(now.backlog_limit, k.limit_after) << k.what;
			if (k.expect) {
				EXPECT_EQ(now.backlog_wait_time, 15000u) << k.what << ": nothing changes";
				EXPECT_EQ(now.enabled, 1u) << k.what;
				EXPECT_EQ(now.failure, 1u) << k.what;
			}
		}
		// Of the seven cases two succeed, and only these leave a record: a value refused as
		// invalid is not logged.
		auto changes = texts_of(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 2u);
		// A search backwards from position 0 can only match at the start, so this tests for a
		// prefix without scanning the text.
		EXPECT_EQ(changes[0].rfind("op=set audit_backlog_wait_time=150000 old=15000 auid=", 0), 0u) << changes[0];
		EXPECT_NE(changes[0].find(" res=1"), std::string::npos);
		EXPECT_EQ(changes[1].rfind("op=set audit_backlog_limit=100 old=64 ", 0), 0u) << changes[1];

		// The lost bit answers with the old count and starts it again.
		audit_log_lost("one");
		audit_log_lost("two");
		audit_log_lost("three");
		// The answer is the old count passed as a positive error value, here the three losses just
		// made.
		EXPECT_EQ(c.set(AUDIT_STATUS_LOST, {}), 3);
		EXPECT_EQ(c.status().lost, 0u);
		changes = texts_of(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 1u);
		EXPECT_EQ(changes[0].rfind("op=set lost=0 old=3 ", 0), 0u) << changes[0];
	});
}

TEST(AuditNetlink, LockedConfigurationRefusesEveryChange)
{
	run_audit([](user_memory &um) {
		audit_client c(um);
		struct audit_status s = {};
		s.enabled = 1;
		s.rate_limit = 5;
		EXPECT_EQ(c.set(AUDIT_STATUS_ENABLED, s), 0);
		// The value 2 locks the configuration. No request can undo it, so run_audit's final reset
		// does that by writing the variable.
		s.enabled = 2;
		EXPECT_EQ(c.set(AUDIT_STATUS_ENABLED, s), 0);
		// Drops the records of the two changes that worked, leaving just the refusals to count.
		drain();
		EXPECT_EQ(c.set(AUDIT_STATUS_RATE_LIMIT, s), -EPERM);
		s.enabled = 0;
		EXPECT_EQ(c.set(AUDIT_STATUS_ENABLED, s), -EPERM);
		RuleReq r(AUDIT_FILTER_EXIT);
		r.syscall(56);
		EXPECT_EQ(c.error_of(AUDIT_ADD_RULE, r.rule(), r.size()), -EPERM);
		EXPECT_EQ(c.error_of(AUDIT_DEL_RULE, r.rule(), r.size()), -EPERM);
		EXPECT_EQ(audit_rate_limit, 0u);
		EXPECT_EQ(audit_enabled, 2u);
		// Unlike invalid values, changes refused by the lock are logged: one record each for the
		// rate limit, the enabled flag, the rule added and the rule deleted.
		auto changes = texts_of(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 4u);
		EXPECT_EQ(changes[0].rfind("op=set audit_rate_limit=5 old=0 ", 0), 0u) << changes[0];
		EXPECT_EQ(changes[1].rfind("op=set audit_enabled=0 old=2 ", 0), 0u) << changes[1];
		for (auto &t : changes)
			EXPECT_EQ(t.substr(t.size() - 6), " res=0") << t;
		EXPECT_EQ(changes[2].rfind("pid=", 0), 0u);
		EXPECT_NE(changes[2].find(" op=add_rule audit_enabled=2 res=0"), std::string::npos) << changes[2];
		EXPECT_NE(changes[3].find(" op=remove_rule audit_enabled=2 res=0"), std::string::npos) << changes[3];
		EXPECT_TRUE(list_empty(&audit_filter_list[AUDIT_FILTER_EXIT]));
	});
}

TEST(AuditNetlink, DaemonRegistersAndReceivesTheRecords)
{
	run_audit([](user_memory &um) {
		audit_client d(um);
		// A bind mask has bit n - 1 for group n, hence the shift by one less than the group's
		// number.
		audit_client reader(um, 1 << (AUDIT_NLGRP_READLOG - 1));
		EXPECT_EQ(reader.bind_err, 0);
		struct audit_status s = {};
		s.pid = (u32)task_tgid_vnr(current);
		EXPECT_EQ(d.set(AUDIT_STATUS_PID, s, 12), -EINVAL) << "the pid lies outside the request";
		s.pid += 1000;
		EXPECT_EQ(d.set(AUDIT_STATUS_PID, s), -EINVAL) << "only the caller can register";
		s.pid -= 1000;
		EXPECT_EQ(d.set(AUDIT_STATUS_PID, s), 0);
		EXPECT_EQ(d.status().pid, s.pid);
		EXPECT_TRUE(auditd_test_task(current));

		// A second registration finds the daemon alive: the probe reaches it and the
		// request is refused.
		EXPECT_EQ(d.set(AUDIT_STATUS_PID, s), -EEXIST);
		// The daemon as another process (kthreadd's group on this socket's port): a zero pid
		// from here cannot end it.
		u32 port = nl_name(um, (int)d.fd).nl_pid;
		struct pid *other = find_get_pid(2);
		ASSERT_EQ(auditd_set(other, port, &init_net), 0);
		struct audit_status zero = {};
		EXPECT_EQ(d.set(AUDIT_STATUS_PID, zero), -EACCES);
		EXPECT_EQ(d.status().pid, 2u);
		// Makes the caller the daemon again, as only the registered process may later sign off
		// with a zero pid.
		ASSERT_EQ(auditd_set(task_tgid(current), port, &init_net), 0);
		put_pid(other);
		auto &probes = d.others;
		// The refused second registration and the refused zero pid each probed the daemon. Both
		// probes came in while error_of waited for its acknowledgement, which is how they got into
		// others.
		ASSERT_EQ(probes.size(), 2u);
		for (auto &p : probes) {
			EXPECT_EQ(p.h.nlmsg_type, AUDIT_REPLACE);
			ASSERT_EQ(p.payload.size(), 4u);
		}
		EXPECT_EQ(as_u32(probes[0].payload), s.pid) << "the probe names who would replace the daemon";
		// Besides collecting the records this empties the main queue, so that the delivery below
		// carries just the two new ones.
		auto recs = drain();
		auto changes = texts_of(recs, AUDIT_CONFIG_CHANGE);
		// One success and two refusals; the two attempts that failed with -EINVAL left nothing.
		ASSERT_EQ(changes.size(), 3u);
		EXPECT_EQ(changes[0].rfind("op=set audit_pid=" + std::to_string(s.pid) + " old=0 ", 0), 0u) << changes[0];
		EXPECT_EQ(changes[1].rfind("op=set audit_pid=" + std::to_string(s.pid) + " old=" + std::to_string(s.pid) + " ", 0), 0u) << changes[1];
		EXPECT_EQ(changes[1].substr(changes[1].size() - 6), " res=0");
		EXPECT_EQ(changes[2].rfind("op=set audit_pid=0 old=2 ", 0), 0u) << changes[2];
		EXPECT_EQ(changes[2].substr(changes[2].size() - 6), " res=0");

		// Records reach the daemon by unicast and the log group by a copy, in order.
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "first=1");
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "second=2");
		// One pass stands in for the thread: it must run after both records are queued and before
		// the sockets are read, or the blocking receive would find nothing.
		kauditd_deliver();
		for (audit_client *who : {&d, &reader}) {
			auto got = who->wait_for(2);
			ASSERT_EQ(got.size(), 2u);
			for (size_t i = 0; i < 2; i++) {
				EXPECT_EQ(got[i].h.nlmsg_type, AUDIT_KERNEL);
				std::string text(got[i].payload.begin(), got[i].payload.end());
				EXPECT_NE(text.find(i ? "second=2" : "first=1"), std::string::npos) << text;
			}
		}
		EXPECT_EQ(skb_queue_len(&audit_hold_queue), 0u);

		// The daemon leaves with pid 0; later records wait on the hold queue.
		s.pid = 0;
		EXPECT_EQ(d.set(AUDIT_STATUS_PID, s), 0);
		EXPECT_EQ(d.status().pid, 0u);
		// Removes the record of the daemon leaving, which would otherwise be held too and make the
		// count below 2.
		drain();
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "third=3");
		kauditd_deliver();
		EXPECT_EQ(skb_queue_len(&audit_hold_queue), 1u);
	});
}

TEST(AuditNetlink, DaemonGoneIsForgotten)
{
	run_audit([](user_memory &um) {
		{
			audit_client d(um);
			struct audit_status s = {};
			s.pid = (u32)task_tgid_vnr(current);
			ASSERT_EQ(d.set(AUDIT_STATUS_PID, s), 0);
		}
		// The final close of a file is put off, so it is run here; until then the daemon's port
		// could still accept records.
		flush_delayed_fput();
		// The daemon's socket is closed: the first record refused sends the connection
		// away, and the record waits on the hold queue for the next daemon.
		drain();
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "after=1");
		kauditd_deliver();
		EXPECT_EQ(auditd_pid_vnr(), 0);
		auto held = drain(&audit_hold_queue);
		ASSERT_EQ(held.size(), 1u);
		EXPECT_NE(held[0].text.find("after=1"), std::string::npos);
		// A new daemon gets what was held first, then the new records.
		audit_client d2(um);
		struct audit_status s = {};
		s.pid = (u32)task_tgid_vnr(current);
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "held=1");
		// Moves the record by hand from the main queue to the hold queue, as a refused delivery
		// would. The main queue was emptied by the pass above, so the record dequeued is the one
		// just logged.
		kauditd_hold_skb_for(skb_dequeue(&audit_queue), -ECONNREFUSED);
		ASSERT_EQ(d2.set(AUDIT_STATUS_PID, s), 0);
		// The registration has queued its own record on the main queue, so this pass finds one
		// record on each queue and shows which goes first.
		kauditd_deliver();
		auto got = d2.wait_for(2);
		ASSERT_EQ(got.size(), 2u);
		EXPECT_NE(std::string(got[0].payload.begin(), got[0].payload.end()).find("held=1"), std::string::npos);
		EXPECT_EQ(got[1].h.nlmsg_type, AUDIT_CONFIG_CHANGE) << "the registration's own record";
	});
}

TEST(AuditNetlink, MessageChecks)
{
	run_audit([](user_memory &um) {
		{
			audit_client c(um);
			const struct {
				u16 type;
				int expect;
			} cases[] = {{AUDIT_LIST, -EOPNOTSUPP}, {AUDIT_ADD, -EOPNOTSUPP}, {AUDIT_DEL, -EOPNOTSUPP},
				     {999, -EINVAL},	       {1099, -EINVAL},	     {3000, -EINVAL},
				     {AUDIT_SET_FEATURE, -EINVAL}, {AUDIT_ADD_RULE, -EINVAL}, {AUDIT_MAKE_EQUIV, -EINVAL}};
			// A payload of one byte is too short for any of these structures, while retired and
			// unknown types are refused whatever they carry.
			for (auto &k : cases)
				EXPECT_EQ(c.error_of(k.type, "x", 1), k.expect) << k.type;
			RuleReq r(AUDIT_FILTER_EXIT);
			EXPECT_EQ(c.error_of(AUDIT_ADD_RULE, r.rule(), r.size() - 1), -EINVAL) << "1039 bytes";
		}
		{
			// Declared before the client, so that the socket is opened without the capability and
			// closed before it is given back.
			lacking no(CAP_AUDIT_CONTROL);
			audit_client c(um);
			EXPECT_EQ(c.error_of(AUDIT_GET, nullptr, 0), -EPERM);
			EXPECT_EQ(c.error_of(AUDIT_LIST_RULES, nullptr, 0), -EPERM);
			EXPECT_EQ(c.error_of(AUDIT_USER, "hello", 6), 0) << "user records need another right";
		}
		{
			lacking no(CAP_AUDIT_WRITE);
			audit_client c(um);
			EXPECT_EQ(c.error_of(AUDIT_USER, "hello", 6), -EPERM);
			EXPECT_EQ(c.error_of(2100, "hello", 6), -EPERM);
		}
		{
			lacking no(CAP_AUDIT_READ);
			audit_client c(um, 1);
			// The refusal shows in the bind alone: the socket itself still opens.
			EXPECT_EQ(c.bind_err, -EPERM) << "the log group needs its right";
		}
	});
}

TEST(AuditNetlink, UserRecords)
{
	run_audit([](user_memory &um) {
		audit_client c(um);
		EXPECT_EQ(c.error_of(AUDIT_USER, "hello", 6), 0);
		// The literal is split because "\x01b" would be read as the single escape 0x1b. The four
		// bytes are a, 1, b and the closing NUL, which does not show up in the logged 610162.
		EXPECT_EQ(c.error_of(AUDIT_USER_TTY, "a\x01" "b", 4), 0);
		EXPECT_EQ(c.error_of(AUDIT_USER_TTY, "plain", 5), 0);
		EXPECT_EQ(c.error_of(AUDIT_USER, "h", 1), 0) << "too short: ignored";
		// Turned off directly, so no configuration record joins those counted below.
		audit_enabled = AUDIT_OFF;
		EXPECT_EQ(c.error_of(AUDIT_USER, "off", 4), 0) << "audit off: ignored";
		EXPECT_EQ(c.error_of(AUDIT_USER_AVC, "avc", 4), 0) << "kept even with audit off";
		auto recs = drain();
		// Six requests, four records: the one-byte message and the one sent with audit off are
		// acknowledged but leave nothing.
		ASSERT_EQ(recs.size(), 4u);
		auto user = texts_of(recs, AUDIT_USER);
		ASSERT_EQ(user.size(), 1u);
		EXPECT_EQ(user[0].rfind("pid=" + std::to_string(task_tgid_vnr(current)) + " uid=0 auid=", 0), 0u) << user[0];
		EXPECT_EQ(user[0].substr(user[0].size() - 12), " msg='hello'");
		auto tty = texts_of(recs, AUDIT_USER_TTY);
		ASSERT_EQ(tty.size(), 2u);
		EXPECT_EQ(tty[0].substr(tty[0].size() - 12), " data=610162") << "control characters in hex";
		EXPECT_EQ(tty[1].substr(tty[1].size() - 13), " data=\"plain\"");
		EXPECT_EQ(texts_of(recs, AUDIT_USER_AVC).size(), 1u);
	});
}

TEST(AuditNetlink, TerminalFlags)
{
	run_audit([](user_memory &um) {
		audit_client c(um);
		auto get = [&] {
			// Starts from 9, which no case expects, so that an absent or wrongly sized reply
			// cannot pass for a right one.
			struct audit_tty_status s = {9, 9};
			auto r = c.replies(AUDIT_TTY_GET, nullptr, 0);
			EXPECT_EQ(r.size(), 1u);
			if (!r.empty() && r[0].payload.size() == sizeof(s))
				memcpy(&s, r[0].payload.data(), sizeof(s));
			return std::make_pair(s.enabled, s.log_passwd);
		};
		current->signal->audit_tty = 0;
		// A 4-byte request holds only the first flag, and the second then counts as 0: sending {1,
		// 1} cut to 4 bytes gives {1, 0}. Invalid values leave both flags as they were.
		const struct {
			struct audit_tty_status s;
			size_t len;
			int expect;
			std::pair<u32, u32> after;
		} cases[] = {
			{{2, 0}, 8, -EINVAL, {0, 0}},
			{{0, 7}, 8, -EINVAL, {0, 0}},
			{{1, 1}, 8, 0, {1, 1}},
			{{1, 1}, 4, 0, {1, 0}},
			{{0, 0}, 8, 0, {0, 0}},
		};
		for (auto &k : cases) {
			EXPECT_EQ(c.error_of(AUDIT_TTY_SET, &k.s, k.len), k.expect) << k.s.enabled << "," << k.s.log_passwd;
			EXPECT_EQ(get(), k.after) << k.s.enabled << "," << k.s.log_passwd;
		}
		auto changes = texts_of(drain(), AUDIT_CONFIG_CHANGE);
		// Every attempt is logged here, the two refused ones included; these show res=0 with the
		// new values equal to the old.
		ASSERT_EQ(changes.size(), 5u);
		EXPECT_NE(changes[0].find(" op=tty_set old-enabled=0 new-enabled=0 old-log_passwd=0 new-log_passwd=0 res=0"),
			  std::string::npos)
			<< changes[0];
		EXPECT_NE(changes[2].find(" op=tty_set old-enabled=0 new-enabled=1 old-log_passwd=0 new-log_passwd=1 res=1"),
			  std::string::npos)
			<< changes[2];
	});
}

TEST(AuditNetlink, RulesOverTheWire)
{
	run_audit([](user_memory &um) {
		audit_client c(um);
		RuleReq exit_rule(AUDIT_FILTER_EXIT);
		exit_rule.syscall(56).field(AUDIT_ARCH, AUDIT_EQUAL, AUDIT_ARCH_AARCH64).str(AUDIT_FILTERKEY, "k1");
		RuleReq login(AUDIT_FILTER_EXIT);
		// 4294967295 is -1 as an unsigned word, the login id of a task that never logged in, so
		// the rule picks tasks that have one.
		login.field(AUDIT_LOGINUID, AUDIT_NOT_EQUAL, 4294967295u);
		EXPECT_EQ(c.error_of(AUDIT_ADD_RULE, exit_rule.rule(), exit_rule.size()), 0);
		EXPECT_EQ(c.error_of(AUDIT_ADD_RULE, exit_rule.rule(), exit_rule.size()), -EEXIST);
		EXPECT_EQ(c.error_of(AUDIT_ADD_RULE, login.rule(), login.size()), 0);

		auto listed = c.replies(AUDIT_LIST_RULES, nullptr, 0);
		// The two rules in the order they were added, then the end marker; the refused duplicate
		// is not in the list.
		ASSERT_EQ(listed.size(), 3u);
		for (size_t i = 0; i < 2; i++) {
			RuleReq &sent = i ? login : exit_rule;
			EXPECT_EQ(listed[i].h.nlmsg_type, AUDIT_LIST_RULES);
			EXPECT_TRUE(listed[i].h.nlmsg_flags & NLM_F_MULTI);
			ASSERT_EQ(listed[i].payload.size(), sent.size()) << i;
			// The kernel has to rebuild the rule from its own form byte for byte, strings
			// included.
			EXPECT_EQ(memcmp(listed[i].payload.data(), sent.rule(), sent.size()), 0) << "listed as sent: " << i;
		}
		EXPECT_EQ(listed[2].h.nlmsg_type, NLMSG_DONE);
		EXPECT_TRUE(listed[2].h.nlmsg_flags & NLM_F_MULTI);

		EXPECT_EQ(c.error_of(AUDIT_DEL_RULE, exit_rule.rule(), exit_rule.size()), 0);
		EXPECT_EQ(c.error_of(AUDIT_DEL_RULE, exit_rule.rule(), exit_rule.size()), -ENOENT);
		EXPECT_EQ(c.error_of(AUDIT_DEL_RULE, login.rule(), login.size()), 0);
		// With no rules left the listing is still answered, by its end marker alone.
		listed = c.replies(AUDIT_LIST_RULES, nullptr, 0);
		ASSERT_EQ(listed.size(), 1u);
		EXPECT_EQ(listed[0].h.nlmsg_type, NLMSG_DONE);
		auto changes = texts_of(drain(), AUDIT_CONFIG_CHANGE);
		// Three adds and three deletes, failures included: index 1 is the duplicate add and index
		// 4 the delete of a rule already gone.
		ASSERT_EQ(changes.size(), 6u);
		EXPECT_NE(changes[0].find(" op=add_rule key=\"k1\" list=4 res=1"), std::string::npos) << changes[0];
		EXPECT_NE(changes[1].find(" op=add_rule key=\"k1\" list=4 res=0"), std::string::npos) << changes[1];
		EXPECT_NE(changes[4].find(" op=remove_rule key=\"k1\" list=4 res=0"), std::string::npos) << changes[4];
		EXPECT_EQ(audit_n_rules, 0);
	});
}

// Two lengths, then the names: malformed ones are refused unlogged; the others are logged
// with their result. A trim is logged once it is done.
TEST(AuditNetlink, MakeEquivAndTrimMessages)
{
	run_audit([](user_memory &um) {
		audit_client c(um);
		auto equiv = [](const std::string &a, const std::string &b) {
			// Eight bytes for the two 32-bit lengths, followed by both names without a closing
			// NUL: "/" and "/" make a message of 10 bytes.
			std::string m(8, '\0');
			u32 len[2] = {(u32)a.size(), (u32)b.size()};
			memcpy(&m[0], len, sizeof(len));
			return m + a + b;
		};
		// Cutting the 10-byte message to 9 leaves the second name's length pointing past the end.
		// The explicit length of 3 keeps the NUL in the name, where a plain literal would stop at
		// it.
		const struct {
			const char *what;
			std::string msg;
			int want;
		} cases[] = {
			{"no lengths", std::string(7, '\0'), -EINVAL},
			{"empty old name", equiv("", "/"), -EINVAL},
			{"new name past the end", equiv("/", "/").substr(0, 9), -EINVAL},
			{"NUL inside a name", equiv(std::string("/\0x", 3), "/"), -EINVAL},
			{"no such new path", equiv("/", "/audit-none"), -ENOENT},
			{"both there", equiv("/", "/"), 0},
		};
		for (auto &k : cases)
			EXPECT_EQ(c.error_of(AUDIT_MAKE_EQUIV, k.msg.data(), k.msg.size()), k.want) << k.what;
		auto changes = texts_of(drain(), AUDIT_CONFIG_CHANGE);
		// Only the last two cases get as far as being logged, one failing on its path and one
		// succeeding.
		ASSERT_EQ(changes.size(), 2u);
		EXPECT_NE(changes[0].find(" op=make_equiv old=\"/\" new=\"/audit-none\" res=0"), std::string::npos)
			<< changes[0];
		EXPECT_NE(changes[1].find(" op=make_equiv old=\"/\" new=\"/\" res=1"), std::string::npos) << changes[1];
		EXPECT_EQ(c.error_of(AUDIT_TRIM, nullptr, 0), 0);
		changes = texts_of(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 1u);
		EXPECT_NE(changes[0].find(" op=trim res=1"), std::string::npos) << changes[0];
	});
}

TEST(AuditNetlink, FeaturesAndTheirLocks)
{
	run_audit([](user_memory &um) {
		audit_client c(um);
		auto features = [&] {
			struct audit_features f = {};
			auto r = c.replies(AUDIT_GET_FEATURE, nullptr, 0);
			EXPECT_EQ(r.size(), 1u);
			if (!r.empty() && r[0].payload.size() == sizeof(f))
				memcpy(&f, r[0].payload.data(), sizeof(f));
			return f;
		};
		struct audit_features f = features();
		EXPECT_EQ(f.vers, 1u);
		EXPECT_EQ(f.mask, ~0u);
		EXPECT_EQ(f.features, 0u);
		// Turn the immutable login id on and lock it: it can no longer be turned off.
		struct audit_features on = {1, 2, 2, 2};
		auto r = c.replies(AUDIT_SET_FEATURE, &on, sizeof(on));
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].h.nlmsg_type, AUDIT_GET_FEATURE) << "answered as a get";
		EXPECT_TRUE(is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE));
		struct audit_features off = {1, 2, 0, 0};
		// Acknowledgement is asked for here because a refused change is answered by an error, not
		// by a features message.
		EXPECT_EQ(c.error_of(AUDIT_SET_FEATURE, &off, sizeof(off)), -EPERM);
		f = features();
		EXPECT_EQ(f.features, 2u);
		EXPECT_EQ(f.lock, 2u);
		auto changes = texts_of(drain(), AUDIT_FEATURE_CHANGE);
		// The refused change is logged as well. Its request carried a lock word of 0, yet new_lock
		// reads 1, since a lock once set is not lifted by a request.
		ASSERT_EQ(changes.size(), 2u);
		EXPECT_NE(changes[0].find(" feature=loginuid_immutable old=0 new=1 old_lock=0 new_lock=1 res=1"),
			  std::string::npos)
			<< changes[0];
		EXPECT_NE(changes[1].find(" feature=loginuid_immutable old=1 new=0 old_lock=1 new_lock=1 res=0"),
			  std::string::npos)
			<< changes[1];
	});
}

} // namespace
