// Datagrams of generic-netlink messages to the task statistics family, as programs send
// them: any commands, attribute kinds and lengths, CPU-list strings and dump filters (type
// 0xfffe names the family, whose number is chosen at registration). The first byte chooses
// the socket's options. Every reply is a well-formed message; an error is one the family
// gives; once the socket takes back every CPU the listener lists are as they were; nothing
// the input made stays allocated.
#include <cstring>
#include <vector>

#include "../../net/netlink/tests/netlink_fixture.h"
#include "fuzz_kernel.h"
#include "netlink_exchange.h"

#include <ombri/errno.h>
#include <ombri/genetlink.h>
#include <ombri/workqueue.h>

#include "../../kernel/taskstats_internal.h"

namespace {

constexpr unsigned int kCpus = 4;
int baseline[kCpus];

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ESRCH:
	case -E2BIG:
	case -ERANGE:
	case -EBADF:
	case -EOPNOTSUPP:
	case -EPERM:
	case -ENOMEM:
	case -EMSGSIZE:
	case -ENOENT:
	case -ENOTDIR:
		return true;
	default:
		return false;
	}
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
		if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) {
			FUZZ_CHECK(h.nlmsg_len >= 20);
			int e;
			memcpy(&e, d + off + 16, 4);
			FUZZ_CHECK_MSG(known_error(e), "error %d", e);
		} else {
			// A reply of the family: its header, then whole attributes.
			FUZZ_CHECK(h.nlmsg_type == (u16)taskstats_family.id);
			FUZZ_CHECK(h.nlmsg_len >= 20);
			size_t at = 20;
			while (at < h.nlmsg_len) {
				u16 alen;
				memcpy(&alen, d + off + at, 2);
				FUZZ_CHECK_MSG(alen >= 4 && at + alen <= h.nlmsg_len, "attribute of %u at %zu", alen, at);
				at += NLA_ALIGN(alen);
			}
		}
		off += NLMSG_ALIGN(h.nlmsg_len);
		if (off > len)
			off = len;
	}
}

// The socket takes back every CPU it may have registered: the lists are as before.
void deregister_all(struct socket *sock)
{
	std::vector<u8> req(40, 0);
	struct nlmsghdr h = {36, (u16)taskstats_family.id, NLM_F_REQUEST, 1, 0};
	memcpy(&req[0], &h, 16);
	req[16] = TASKSTATS_CMD_GET;
	req[17] = 1;
	struct nlattr a = {(u16)(4 + 4), TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK};
	memcpy(&req[20], &a, 4);
	memcpy(&req[24], "0-3", 4);
	req.resize(28);
	h.nlmsg_len = 28;
	memcpy(&req[0], &h, 16);
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	struct msghdr msg = {};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	msg.msg_flags = MSG_DONTWAIT;
	struct kvec vec = {req.data(), req.size()};
	FUZZ_CHECK(kernel_sendmsg(sock, &msg, &vec, 1, req.size()) == (int)req.size());
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		FUZZ_CHECK_MSG(tstats_listener_count(cpu) == baseline[cpu], "CPU %u has %d listeners, %d before", cpu,
			       tstats_listener_count(cpu), baseline[cpu]);
}

void one_input(const uint8_t *data, size_t size)
{
	fuzz::heap_watch watch;
	const uint8_t which = data[0];
	std::vector<u8> request(data + 1, data + size);
	for (size_t off = 0; off + 16 <= request.size();) {
		u16 type;
		memcpy(&type, &request[off + 4], 2);
		if (type == 0xfffe)
			type = (u16)taskstats_family.id;
		memcpy(&request[off + 4], &type, 2);
		u32 len;
		memcpy(&len, &request[off], 4);
		if (len < 16 || len > request.size() - off)
			break;
		off += NLMSG_ALIGN(len);
	}
	fuzz::netlink_exchange(NETLINK_GENERIC, which, request, 2000, check_reply, deregister_all);
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nl_test::machine_up();
	vfs_test::run_in_task([] {
		taskstats_init_early();
		FUZZ_CHECK(taskstats_init() == 0);
		struct socket *s = nullptr;
		FUZZ_CHECK(sock_create(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s) == 0);
		struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
		kernel_bind(s, (struct sockaddr *)&a, sizeof(a));
		sock_release(s);
		flush_delayed_fput();
		rcu_barrier();
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			baseline[cpu] = tstats_listener_count(cpu);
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
