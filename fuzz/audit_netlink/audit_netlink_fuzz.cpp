// Datagrams of audit messages as a daemon or a program sends them: any lengths, types and
// payloads (status changes, rule records, features, terminal flags, user records, the
// tree requests). The first byte chooses the socket's acknowledgement options. Every reply
// is a well-formed message; an acknowledgement carries 0, the lost count or one of the
// errors of a bad request; every rule the input added lists back into a request that
// deletes it; once the configuration is back at its defaults nothing the input made stays
// allocated. A status change to the panic mode is turned into the print mode before it
// is sent, so that a record lost meanwhile cannot end the run.
#include <chrono>
#include <cstring>
#include <vector>

#include "../../net/netlink/tests/netlink_fixture.h"
#include "fuzz_kernel.h"
#include "netlink_exchange.h"

#include "../../kernel/audit_internal.h"
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/workqueue.h>

namespace {

bool allowed_error(int e)
{
	static const int errs[] = {0, -EINVAL, -EPERM, -EOPNOTSUPP, -EEXIST, -ENOENT, -ENAMETOOLONG, -ENOMEM, -EACCES};
	for (int x : errs)
		if (e == x)
			return true;
	return e > 0; // the lost count
}

void check_reply(const u8 *d, size_t len)
{
	size_t off = 0;
	while (off < len) {
		FUZZ_CHECK_MSG(len - off >= 16, "a fragment of %zu bytes", len - off);
		struct nlmsghdr h;
		memcpy(&h, d + off, 16);
		FUZZ_CHECK_MSG(h.nlmsg_len >= 16 && h.nlmsg_len <= len - off, "message length %u of %zu", h.nlmsg_len,
			       len - off);
		size_t plen = h.nlmsg_len - 16;
		if (h.nlmsg_type == NLMSG_ERROR) {
			FUZZ_CHECK(plen >= 20);
			int e;
			memcpy(&e, d + off + 16, 4);
			FUZZ_CHECK_MSG(allowed_error(e), "acknowledged with %d", e);
		} else if (h.nlmsg_type == AUDIT_GET) {
			FUZZ_CHECK(plen == sizeof(struct audit_status));
		} else if (h.nlmsg_type == AUDIT_LIST_RULES) {
			FUZZ_CHECK(plen >= sizeof(struct audit_rule_data));
		}
		off += NLMSG_ALIGN(h.nlmsg_len);
		if (off > len)
			off = len;
	}
}

// No panic mode: the failure field of a status change that names it asks for printing.
void tame(std::vector<u8> &request)
{
	for (size_t off = 0; off + 16 <= request.size();) {
		u32 len;
		u16 type;
		memcpy(&len, &request[off], 4);
		memcpy(&type, &request[off + 4], 2);
		if (len < 16 || len > request.size() - off)
			break;
		if (type == AUDIT_SET && len >= 16 + 12) {
			u32 failure;
			memcpy(&failure, &request[off + 16 + 8], 4);
			if (failure == AUDIT_FAIL_PANIC) {
				failure = AUDIT_FAIL_PRINTK;
				memcpy(&request[off + 16 + 8], &failure, 4);
			}
		}
		off += NLMSG_ALIGN(len);
	}
}

int collect(void *arg, const struct audit_rule_data *rule, size_t size)
{
	auto *v = static_cast<std::vector<std::vector<char>> *>(arg);
	v->emplace_back((const char *)rule, (const char *)rule + size);
	return 0;
}

void defaults()
{
	audit_enabled = AUDIT_ON;
	audit_failure = AUDIT_FAIL_PRINTK;
	audit_backlog_limit = 64;
	audit_backlog_wait_time = 15000;
	audit_rate_limit = 0;
	audit_features_set = 0;
	audit_features_lock = 0;
	current->signal->audit_tty = 0;
	auditd_reset(nullptr);
	audit_lost_reset();
	for (struct sk_buff_head *q : {&audit_queue, &audit_retry_queue, &audit_hold_queue})
		skb_queue_purge(q);
}

void one_input(const uint8_t *data, size_t size)
{
	int threads_before = READ_ONCE(nr_threads);
	fuzz::heap_watch watch;
	std::vector<u8> request(data + 1, data + size);
	tame(request);
	fuzz::netlink_exchange(NETLINK_AUDIT, data[0] & 3, request, 2000, check_reply);
	// Replies still on their way find the socket gone.
	FUZZ_CHECK_MSG(wait_until([&] { return !audit_replies_pending() && READ_ONCE(nr_threads) <= threads_before; }, 20),
		       "a reply thread never ended");

	std::vector<std::vector<char>> rules;
	int n = audit_list_rules_each(collect, &rules);
	FUZZ_CHECK(n >= 0 && (size_t)n == rules.size());
	for (auto &r : rules)
		FUZZ_CHECK(audit_rule_change(AUDIT_DEL_RULE, 0, r.data(), r.size()) == 0);
	FUZZ_CHECK(audit_n_rules == 0);
	defaults();
	flush_delayed_fput();
	// A finished reply thread's records go a grace period and a switch after its end.
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(fuzz::settle_seconds / 2);
	for (int i = 0; i < 4 || (!watch.settled() && std::chrono::steady_clock::now() < end); i++) {
		yield();
		rcu_barrier();
		flush_scheduled_work();
	}
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nl_test::machine_up();
	vfs_test::run_in_task([] {
		audit_core_init();
		FUZZ_CHECK(audit_netlink_init() == 0);
		defaults();
		// What the first socket and the first reply threads allocate for good (the tables'
		// first growth, the caches of task stacks and tree nodes).
		std::vector<u8> warm;
		for (u16 type : {AUDIT_GET, AUDIT_GET_FEATURE, AUDIT_LIST_RULES, AUDIT_GET}) {
			struct nlmsghdr h = {16, type, NLM_F_REQUEST, 1, 0};
			warm.insert(warm.end(), (u8 *)&h, (u8 *)&h + 16);
		}
		for (int i = 0; i < 2; i++) {
			fuzz::netlink_exchange(NETLINK_AUDIT, 0, warm, 100, check_reply);
			FUZZ_CHECK(wait_until([] { return !audit_replies_pending(); }, 20));
		}
		flush_delayed_fput();
		rcu_barrier();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
