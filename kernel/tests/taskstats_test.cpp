// The "TASKSTATS" family through a program's generic-netlink socket: PID and TGID records,
// listeners by CPU list with exit notifications, the control-group counts' refusals, the
// memory snapshots of one process, of every process as a dump, and of the system; and the
// memory integrals of extended accounting.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "../../net/netlink/tests/netlink_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"
#include "../taskstats_internal.h"

#include <ombri/mm_struct.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/taskstats.h>
#include <uapi/ombri/taskstats.h>

namespace {

using namespace nl_test;

// Sends generic-netlink requests to the TASKSTATS family as a user program would and checks the
// replies, many against values planted in a task. taskstats_up registers the family once per
// process; a ts_client then opens a socket, asks the controller for the family's number and uses
// it for its later commands. Replies come back as parsed messages, from which record_of, nest_of
// and snapshot_of take the fixed-size structures. The integral test needs no socket and calls the
// accounting functions directly. Listeners outlast a single request, so the listener tests compare
// with counts taken earlier and deregister at the end.
void taskstats_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	taskstats_init_early();
	std::string log = vfs_test::captured([] { ASSERT_EQ(taskstats_init(), 0); });
	EXPECT_NE(log.find("registered taskstats version 1"), std::string::npos) << log;
}

// A program's socket that knows the family's number from the controller.
struct ts_client {
	user_memory &um;
	long fd;
	u32 seq = 1;
	u16 id = 0;
	// The number is not known yet, so this request goes to the controller's fixed GENL_ID_CTRL.
	// Without a reply id stays 0, which PidQueryFillsTheRecord asserts against before it uses the
	// client.
	explicit ts_client(user_memory &um_) : um(um_)
	{
		fd = nl_socket(NETLINK_GENERIC);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(nl_bind(um, (int)fd, 0), 0);
		auto r = ask(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0,
			     [](msg_builder &m) { m.str(CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME); });
		EXPECT_EQ(r.size(), 1u);
		if (!r.empty())
			id = (u16)as_u32(attrs_of(r[0].payload, 4)[CTRL_ATTR_FAMILY_ID]);
	}
	~ts_client() { close(); }
	// Sets fd to -1 so that the destructor does nothing after an early close, as
	// ExitNotificationAndPruning makes one; a second sys_close could hit a descriptor number that
	// was reused meanwhile.
	void close()
	{
		if (fd >= 0)
			sys_close((unsigned int)fd);
		fd = -1;
	}
	// Builds one request: the netlink header, the 4-byte generic header, then the attributes that
	// fill adds before end(). A null fill sends the headers alone, which RequestsRefused uses for
	// requests that lack an attribute.
	std::vector<message> ask(u16 type, u8 cmd, u16 flags, std::function<void(msg_builder &)> fill = nullptr)
	{
		msg_builder m;
		struct genlmsghdr g = {cmd, 1, 0};
		m.msg(type, (u16)(NLM_F_REQUEST | flags), seq++).put(&g, 4);
		if (fill)
			fill(m);
		m.end();
		return exchange(um, (int)fd, m.b);
	}
	std::vector<message> cmd(u8 c, std::function<void(msg_builder &)> fill, u16 flags = 0)
	{
		return ask(id, c, flags, std::move(fill));
	}
	std::vector<message> pending() { return messages_of(nl_recv(um, (int)fd, 65536).data); }
	u32 port() { return nl_name(um, (int)fd).nl_pid; }
};

u8 genl_cmd(const message &m) { return m.payload.empty() ? 0 : m.payload[0]; }

// A wrong size fails the test, yet only the shorter of the two lengths is copied, so neither
// buffer is overrun and the rest of the record stays zero.
struct taskstats record_of(const std::vector<u8> &v)
{
	struct taskstats t = {};
	EXPECT_EQ(v.size(), sizeof(t));
	memcpy(&t, v.data(), v.size() < sizeof(t) ? v.size() : sizeof(t));
	return t;
}

// The PID and STATS of an AGGR_PID or AGGR_TGID nest.
std::pair<u32, struct taskstats> nest_of(const message &m, int aggr)
{
	// The 4 skips the generic header in front of the attributes. A missing STATS attribute comes
	// out empty, and record_of then reports its size as wrong.
	auto top = attrs_of(m.payload, 4);
	auto inner = attrs_of(top[aggr]);
	int idattr = aggr == TASKSTATS_TYPE_AGGR_PID ? TASKSTATS_TYPE_PID : TASKSTATS_TYPE_TGID;
	return {as_u32(inner[idattr]), record_of(inner[TASKSTATS_TYPE_STATS])};
}

TEST(Taskstats, PidQueryFillsTheRecord)
{
	run([](user_memory &um) {
		taskstats_up();
		ts_client c(um);
		ASSERT_NE(c.id, 0);
		struct task_struct *me = current;
		// The record drops what is below a multiple of 1024, and the planted counts show it: 5000
		// becomes 4096, 1023 becomes 0, 2047 becomes 1024 and 7169 becomes 7168, while 2048 stays.
		me->ioac.rchar = 5000;
		me->ioac.wchar = 1023;
		me->ioac.syscr = 2048;
		me->ioac.syscw = 2047;
		me->ioac.read_bytes = 1024 * 7 + 1;
		// Nanoseconds here, whole microseconds in the record: 3999999 / 1000 gives 3999, cut and
		// not rounded.
		me->utime = 3999999;
		me->stime = 12345678;
		me->min_flt = 17;
		me->maj_flt = 3;
		u32 pid = (u32)task_pid_vnr(me);
		auto r = c.cmd(TASKSTATS_CMD_GET, [&](msg_builder &m) { m.u32_(TASKSTATS_CMD_ATTR_PID, pid); });
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(genl_cmd(r[0]), TASKSTATS_CMD_NEW);
		EXPECT_EQ(r[0].h.nlmsg_len, 16u + 4 + 360) << "a 360-byte payload";
		auto [id, t] = nest_of(r[0], TASKSTATS_TYPE_AGGR_PID);
		EXPECT_EQ(id, pid);
		EXPECT_EQ(t.version, 9);
		EXPECT_EQ(t.ac_pid, pid);
		EXPECT_EQ(t.ac_ppid, (u32)task_tgid_vnr(me->real_parent));
		EXPECT_STREQ(t.ac_comm, me->comm);
		EXPECT_EQ(t.ac_uid, 0u);
		EXPECT_EQ(t.ac_gid, 0u);
		EXPECT_EQ(t.ac_utime, 3999u);
		EXPECT_EQ(t.ac_stime, 12345u);
		EXPECT_EQ(t.ac_utimescaled, 3999u);
		EXPECT_EQ(t.ac_stimescaled, 12345u);
		EXPECT_EQ(t.ac_minflt, 17u);
		EXPECT_EQ(t.ac_majflt, 3u);
		EXPECT_EQ(t.read_char, 4096u);
		EXPECT_EQ(t.write_char, 0u);
		EXPECT_EQ(t.read_syscalls, 2048u);
		EXPECT_EQ(t.write_syscalls, 1024u);
		EXPECT_EQ(t.read_bytes, 7168u);
		EXPECT_EQ(t.cpu_count | t.cpu_delay_total | t.blkio_delay_total | t.freepages_delay_total, 0u);
		EXPECT_EQ(t.ac_exitcode, 0u);

		// A TGID query carries only the version, the times and the switch counts.
		unsigned long switches = me->nvcsw;
		auto g = c.cmd(TASKSTATS_CMD_GET, [&](msg_builder &m) { m.u32_(TASKSTATS_CMD_ATTR_TGID, pid); });
		ASSERT_EQ(g.size(), 1u);
		auto [tgid, tg] = nest_of(g[0], TASKSTATS_TYPE_AGGR_TGID);
		EXPECT_EQ(tgid, pid);
		EXPECT_EQ(tg.version, 9);
		EXPECT_EQ(tg.ac_utime, 3999u);
		EXPECT_EQ(tg.ac_stime, 12345u);
		// The switch count may rise while the query runs, so the answer is held between the count
		// taken before it and the one read after it.
		EXPECT_GE(tg.nvcsw, switches);
		EXPECT_LE(tg.nvcsw, me->nvcsw);
		EXPECT_EQ(tg.ac_pid | tg.ac_uid | tg.ac_ppid, 0u);
		EXPECT_EQ(tg.ac_comm[0], 0);
		EXPECT_EQ(tg.read_char, 0u);
	});
}

TEST(Taskstats, RequestsRefused)
{
	run([](user_memory &um) {
		taskstats_up();
		ts_client c(um);
		struct row {
			const char *what;
			u8 cmd;
			std::function<void(msg_builder &)> fill;
			int error;
		} rows[] = {
			{"no attribute", TASKSTATS_CMD_GET, nullptr, -EINVAL},
			{"unknown pid", TASKSTATS_CMD_GET, [](msg_builder &m) { m.u32_(TASKSTATS_CMD_ATTR_PID, 99999); }, -ESRCH},
			{"unknown tgid", TASKSTATS_CMD_GET, [](msg_builder &m) { m.u32_(TASKSTATS_CMD_ATTR_TGID, 99999); },
			 -ESRCH},
			{"pid of two bytes", TASKSTATS_CMD_GET,
			 [](msg_builder &m) {
				 // An id attribute needs four bytes; two give -ERANGE, not the -ESRCH of an
				 // unknown id.
				 u16 v = 1;
				 m.attr(TASKSTATS_CMD_ATTR_PID, &v, 2);
			 },
			 -ERANGE},
			{"unknown command", 4, nullptr, -EOPNOTSUPP},
			{"cgroup without descriptor", CGROUPSTATS_CMD_GET, nullptr, -EINVAL},
			{"cgroup, closed descriptor", CGROUPSTATS_CMD_GET,
			 [](msg_builder &m) { m.u32_(CGROUPSTATS_CMD_ATTR_FD, 1000); }, -EBADF},
			{"snapshot without pid", TASKSTATS2_CMD_GET, nullptr, -EINVAL},
			{"snapshot, unknown pid", TASKSTATS2_CMD_GET,
			 [](msg_builder &m) { m.u32_(TASKSTATS_CMD_ATTR_PID, 99999); }, -ESRCH},
		};
		for (const row &r : rows) {
			auto got = c.cmd(r.cmd, r.fill);
			ASSERT_EQ(got.size(), 1u) << r.what;
			EXPECT_EQ(got[0].h.nlmsg_type, NLMSG_ERROR) << r.what;
			EXPECT_EQ(got[0].error(), r.error) << r.what;
		}
		// A message too short for the generic header.
		msg_builder shorty;
		// Built by hand because ask() would add the generic header that has to be absent here.
		shorty.msg(c.id, NLM_F_REQUEST, 77).end();
		nl_send(um, (int)c.fd, shorty.b, 0);
		auto sr = messages_of(nl_recv(um, (int)c.fd, 4096).data);
		ASSERT_EQ(sr.size(), 1u);
		EXPECT_EQ(sr[0].error(), -EINVAL);
		// Records of any task are for the administrator only.
		cred_test::without_capability no(CAP_NET_ADMIN);
		auto got = c.cmd(TASKSTATS_CMD_GET, [](msg_builder &m) { m.u32_(TASKSTATS_CMD_ATTR_PID, 1); });
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].error(), -EPERM);
	});
}

// A mask of every CPU adds one listener to each list, the same port again none; the
// parser's refusals and the length limits are the request's errors.
TEST(TaskstatsListeners, RegisterByCpuList)
{
	run([](user_memory &um) {
		taskstats_up();
		ts_client c(um);
		// Registers or deregisters a CPU list and returns the code of the answer. NLM_F_ACK asks
		// for an answer on success too, so exactly one message is due; any other number gives
		// -9999, which no check expects. A nonzero len pads the list with zero bytes to that
		// length.
		auto reg = [&](const std::string &mask, bool deregister = false, size_t len = 0) {
			auto r = c.cmd(TASKSTATS_CMD_GET, [&](msg_builder &m) {
				std::string bytes = mask;
				if (len)
					bytes.resize(len, '\0');
				m.attr(deregister ? TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK : TASKSTATS_CMD_ATTR_REGISTER_CPUMASK,
				       bytes.data(), bytes.size());
			}, NLM_F_ACK);
			return r.size() == 1 ? r[0].error() : -9999;
		};
		int before[4];
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			before[cpu] = tstats_listener_count(cpu);
		EXPECT_EQ(reg("0-3"), 0);
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			EXPECT_EQ(tstats_listener_count(cpu), before[cpu] + 1) << cpu;
		EXPECT_EQ(reg("0-3"), 0);
		EXPECT_EQ(reg("2"), 0);
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			EXPECT_EQ(tstats_listener_count(cpu), before[cpu] + 1) << "again: " << cpu;

		struct row {
			std::string mask;
			size_t len;
			int error;
		} rows[] = {
			{"32", 0, -ERANGE},	// past the parser's 32 CPUs
			{"4", 0, -EINVAL},	// not possible on this machine
			{"0-5", 0, -EINVAL},
			{"x", 0, -EINVAL},
			{"", 0, -EINVAL},	// an empty attribute
			{"1", 293, -E2BIG},
			{"1", 292, 0},		// the longest list taken
		};
		// The one row that passes names CPU 1, where this port is listening already, so the counts
		// checked after the loop still stand at before + 1.
		for (const row &r : rows)
			EXPECT_EQ(reg(r.mask, false, r.len), r.error) << r.mask << " " << r.len;
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			EXPECT_EQ(tstats_listener_count(cpu), before[cpu] + 1) << "after refusals: " << cpu;

		// Deregistering takes only the CPUs named: 1 and 3 fall back while 0 keeps its listener.
		// The full list below then succeeds although 1 and 3 are already gone from it.
		EXPECT_EQ(reg("1,3", true), 0);
		EXPECT_EQ(tstats_listener_count(1), before[1]);
		EXPECT_EQ(tstats_listener_count(3), before[3]);
		EXPECT_EQ(tstats_listener_count(0), before[0] + 1);
		EXPECT_EQ(reg("0-3", true), 0);
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			EXPECT_EQ(tstats_listener_count(cpu), before[cpu]) << "deregistered: " << cpu;
	});
}

// A task exiting on CPU 2 reaches the listeners of CPU 2 with its record and the CPU's
// next sequence number; a listener whose socket closed is dropped at that exit.
TEST(TaskstatsListeners, ExitNotificationAndPruning)
{
	run([](user_memory &um) {
		taskstats_up();
		ts_client c(um), gone(um);
		auto reg = [&](ts_client &cl, const char *mask) {
			auto r = cl.cmd(TASKSTATS_CMD_GET, [&](msg_builder &m) { m.str(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, mask); },
					NLM_F_ACK);
			ASSERT_EQ(r.size(), 1u);
			EXPECT_EQ(r[0].error(), 0);
		};
		reg(c, "2");
		reg(gone, "2");
		int listeners = tstats_listener_count(2);
		gone.close();
		// Closing a file finishes in deferred work; these two calls wait for it, so that the
		// socket of gone no longer exists when the child exits.
		flush_delayed_fput();
		rcu_barrier();

		pid_t child = 0;
		std::vector<u32> seqs;
		for (int round = 0; round < 2; round++) {
			{
				// The child's own code sets child, so finish() has to come before the value is
				// read below.
				sim_task t;
				t.start(2, [&] { child = task_pid_vnr(current); });
				ASSERT_TRUE(t.finish());
			}
			std::vector<message> got;
			ASSERT_TRUE(wait_until([&] {
				for (auto &m : c.pending())
					got.push_back(m);
				return !got.empty();
			}));
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(genl_cmd(got[0]), TASKSTATS_CMD_NEW);
			EXPECT_EQ(got[0].h.nlmsg_pid, 0u);
			EXPECT_EQ(got[0].h.nlmsg_len, 16u + 4 + 360) << "one AGGR_PID nest";
			auto [id, rec] = nest_of(got[0], TASKSTATS_TYPE_AGGR_PID);
			EXPECT_EQ(id, (u32)child);
			EXPECT_EQ(rec.ac_pid, (u32)child);
			EXPECT_STREQ(rec.ac_comm, "sim/2");
			// The child has a single thread, so no group record comes with its own.
			EXPECT_TRUE(attrs_of(got[0].payload, 4).count(TASKSTATS_TYPE_AGGR_TGID) == 0);
			seqs.push_back(got[0].h.nlmsg_seq);
			if (round == 0)
				EXPECT_EQ(tstats_listener_count(2), listeners - 1) << "the closed socket's listener went";
		}
		EXPECT_EQ(seqs[1], seqs[0] + 1);
		c.cmd(TASKSTATS_CMD_GET, [&](msg_builder &m) { m.str(TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "2"); });
	});
}

// Integrals move only by whole ticks of CPU time: under 4 ms nothing is added.
TEST(TaskstatsIntegrals, WholeTicksOfCpuTime)
{
	static struct mm_struct mm;
	static struct task_struct t;
	memset(&mm, 0, sizeof(mm));
	memset(&t, 0, sizeof(t));
	// 6 file pages and 4 anonymous ones make 10; the negative shared-memory count must not bring
	// that down to 7.
	atomic_long_set(&mm.rss_stat[MM_FILEPAGES], 6);
	atomic_long_set(&mm.rss_stat[MM_ANONPAGES], 4);
	atomic_long_set(&mm.rss_stat[MM_SHMEMPAGES], -3);  // read as none
	mm.total_vm = 1000;
	t.mm = &mm;
	struct row {
		u64 utime, stime, rss, vm, timexpd;
	} rows[] = {
		{3999999, 0, 0, 0, 0},
		{2000000, 2000000, 39062, 3906250, 4000000},  // 10 pages x 4 ms >> 10
		{5000000, 2000000, 39062, 3906250, 4000000},  // 3 ms more: too little
		{6000000, 2000000, 78124, 7812500, 8000000},
	};
	// The fields carry over from row to row. 4000000 ns with 10 pages gives 40000000 >> 10 =
	// 39062. The third row stands at 7000000 ns, 3 ms past the last count, and changes nothing;
	// acct_timexpd stays at 4000000, so the last row sees a full 4 ms again. Each addition is cut
	// by itself, hence 2 x 39062 = 78124 and not 78125.
	for (const row &r : rows) {
		t.utime = r.utime;
		t.stime = r.stime;
		acct_update_integrals(&t);
		EXPECT_EQ(t.acct_rss_mem1, r.rss) << r.utime;
		EXPECT_EQ(t.acct_vm_mem1, r.vm) << r.utime;
		EXPECT_EQ(t.acct_timexpd, r.timexpd) << r.utime;
	}
	// The record's integrals, in megabyte-microseconds (the fake task lends no address
	// space to the record's peaks).
	t.mm = nullptr;
	struct taskstats st = {};
	xacct_add_tsk(&st, &t);
	// 78124 x 4 / 1000 = 312.496 is cut to 312, and 7812500 x 4 / 1000 is exactly 31250; the 4 is
	// the page size in KiB.
	EXPECT_EQ(st.coremem, 312u);
	EXPECT_EQ(st.virtmem, 31250u);
	acct_clear_integrals(&t);
	EXPECT_EQ(t.acct_rss_mem1 | t.acct_vm_mem1 | t.acct_timexpd, 0u);
	// 100 ms is far more than a tick, so only the null mm can keep the integrals at zero.
	t.utime = 100000000;
	acct_account_cputime(&t);
	EXPECT_EQ(t.acct_timexpd, 0u) << "no address space, no integrals";
}

struct taskstats2 snapshot_of(const std::vector<u8> &v)
{
	struct taskstats2 s = {};
	EXPECT_EQ(v.size(), sizeof(s));
	memcpy(&s, v.data(), v.size() < sizeof(s) ? v.size() : sizeof(s));
	return s;
}

TEST(TaskstatsSnapshots, OneProcessAndTheDump)
{
	run([](user_memory &um) {
		taskstats_up();
		ts_client c(um);
		struct task_struct *me = current;
		me->utime = 7654321;
		u32 pid = (u32)task_pid_vnr(me);
		auto r = c.cmd(TASKSTATS2_CMD_GET, [&](msg_builder &m) { m.u32_(TASKSTATS_CMD_ATTR_PID, pid); });
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(genl_cmd(r[0]), TASKSTATS_CMD_NEW);
		EXPECT_EQ(r[0].h.nlmsg_len, 16u + 4 + 156);
		struct taskstats2 s = snapshot_of(attrs_of(r[0].payload, 4)[TASKSTATS_TYPE_STATS]);
		EXPECT_EQ(s.version, 2);
		EXPECT_EQ(s.pid, pid);
		EXPECT_EQ(s.utime, 7654u);
		EXPECT_STREQ(s.name, me->comm);
		EXPECT_EQ(s.oom_score, me->signal->oom_score_adj);
		EXPECT_EQ(s.anon_rss | s.file_rss, 0u) << "the test's task has no address space";

		// A kernel thread has no address space: no memory fields.
		struct task_struct *k = kthreadd_task;
		auto kr = c.cmd(TASKSTATS2_CMD_GET,
				[&](msg_builder &m) { m.u32_(TASKSTATS_CMD_ATTR_PID, (u32)task_pid_vnr(k)); });
		ASSERT_EQ(kr.size(), 1u);
		struct taskstats2 ks = snapshot_of(attrs_of(kr[0].payload, 4)[TASKSTATS_TYPE_STATS]);
		EXPECT_STREQ(ks.name, "kthreadd");
		EXPECT_EQ(ks.anon_rss | ks.file_rss | ks.shmem_rss | ks.swap_rss | ks.unreclaimable, 0u);

		// The dump: -1000 to 1000 in the low and high halves. The test's task stands for a
		// user process (on the host it is a kernel thread without its mark).
		me->flags &= ~PF_KTHREAD;
		auto dump = [&](std::function<void(msg_builder &)> fill) {
			return c.cmd(TASKSTATS2_CMD_GET, std::move(fill), NLM_F_DUMP);
		};
		// 0x03E8 is 1000 and 0xFC18 is -1000 as a signed 16-bit number, so the range takes in
		// every valid oom_score_adj.
		auto all = dump([](msg_builder &m) { m.u32_(TASKSTATS_TYPE_FOREACH, 0x03E8FC18); });
		ASSERT_FALSE(all.empty());
		EXPECT_EQ(all.back().h.nlmsg_type, NLMSG_DONE);
		bool found_me = false;
		for (size_t i = 0; i + 1 < all.size(); i++) {
			EXPECT_EQ(genl_cmd(all[i]), TASKSTATS2_CMD_GET);
			struct taskstats2 d = snapshot_of(attrs_of(all[i].payload, 4)[TASKSTATS_TYPE_FOREACH]);
			EXPECT_EQ(d.version, 2);
			EXPECT_NE(d.pid, (u32)task_pid_vnr(k)) << "no kernel thread";
			if (d.pid == pid)
				found_me = true;
			// The listing leaves these fields at zero; utime was set to 7654321 above, so a filled
			// field would show for this process.
			EXPECT_EQ(d.utime | d.uid | d.ppid, 0u);
		}
		EXPECT_TRUE(found_me);
		// A range that leaves this process out; no range at all; a range too short.
		short saved = me->signal->oom_score_adj;
		// 500 is the upper bound of the first range (0x01F4) and one above that of the second
		// (0x01F3 is 499), which shows that the bound itself counts as inside.
		me->signal->oom_score_adj = 500;
		auto low = dump([](msg_builder &m) { m.u32_(TASKSTATS_TYPE_FOREACH, 0x01F4FC18); });  // -1000 to 500
		auto below = dump([](msg_builder &m) { m.u32_(TASKSTATS_TYPE_FOREACH, 0x01F3FC18); }); // -1000 to 499
		me->signal->oom_score_adj = saved;
		// Passes over the closing and error messages, since snapshot_of would fail on their size.
		auto has = [&](const std::vector<message> &msgs) {
			for (auto &m : msgs)
				if (m.h.nlmsg_type != NLMSG_DONE && m.h.nlmsg_type != NLMSG_ERROR &&
				    snapshot_of(attrs_of(m.payload, 4)[TASKSTATS_TYPE_FOREACH]).pid == pid)
					return true;
			return false;
		};
		// The mark goes back only after low and below were fetched, as the dump leaves out marked
		// tasks; has() merely reads the stored replies.
		me->flags |= PF_KTHREAD;
		EXPECT_TRUE(has(low));
		EXPECT_FALSE(has(below));
		EXPECT_FALSE(has(dump([](msg_builder &m) { m.u32_(TASKSTATS_TYPE_FOREACH, 0x03E8FC18); })))
			<< "a kernel thread is never listed";
		// Without a range the dump is valid but empty, just NLMSG_DONE; a range of two bytes is an
		// error instead.
		auto none = dump(nullptr);
		ASSERT_EQ(none.size(), 1u);
		EXPECT_EQ(none[0].h.nlmsg_type, NLMSG_DONE);
		auto shorty = dump([](msg_builder &m) {
			u16 v = 0xFC18;
			m.attr(TASKSTATS_TYPE_FOREACH, &v, 2);
		});
		ASSERT_FALSE(shorty.empty());
		EXPECT_EQ(shorty.back().error(), -EINVAL);
	});
}

TEST(TaskstatsSnapshots, SystemMemory)
{
	run([](user_memory &um) {
		taskstats_up();
		ts_client c(um);
		auto r = c.cmd(SYSSTATS_CMD_GET, nullptr);
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(genl_cmd(r[0]), SYSSTATS_CMD_NEW);
		auto v = attrs_of(r[0].payload, 4)[SYSSTATS_TYPE_SYSMEM_STATS];
		ASSERT_EQ(v.size(), 296u);
		struct sys_memstats s;
		memcpy(&s, v.data(), sizeof(s));
		EXPECT_EQ(s.version, 1u);
		struct sysinfo_mem i;
		si_meminfo(&i);
		// totalram counts pages and memtotal counts KiB, hence the factor 4.
		EXPECT_EQ(s.memtotal, (u64)i.totalram * 4);
		EXPECT_GT(s.normal_nr_free_pages, 0u);
		EXPECT_EQ(s.dma_nr_free_pages | s.dma_nr_active_anon | s.dma_nr_inactive_file, 0u);
		EXPECT_EQ(s.highmem_nr_free_pages | s.highmem_nr_active_anon | s.highmem_nr_inactive_file, 0u);
		EXPECT_EQ(s.kernelstack, (u64)global_zone_page_state(NR_KERNEL_STACK_KB)) << "KiB as kept";
	});
}

} // namespace

namespace {

// A dump bigger than one reply buffer: each piece stops at the process that did not fit and
// the next starts with it, so every process comes exactly once.
TEST(TaskstatsSnapshots, DumpResumesWithTheProcessThatDidNotFit)
{
	run([](user_memory &um) {
		taskstats_up();
		ts_client c(um);
		// A record takes 20 bytes of headers and 156 of attribute, 176 in all, so a 4096-byte read
		// holds at most 23 of them and 48 tasks need at least three reads.
		constexpr int kTasks = 48;
		// go and started are declared before tasks, so they still exist when the tasks that refer
		// to them are destroyed.
		std::atomic<bool> go{false};
		std::atomic<int> started{0};
		std::vector<std::unique_ptr<sim_task>> tasks;
		for (int i = 0; i < kTasks; i++) {
			tasks.push_back(std::make_unique<sim_task>());
			tasks.back()->start(1 + (unsigned int)i % 3, [&] {
				started++;
				wait_until([&] { return go.load(); });
			});
		}
		ASSERT_TRUE(wait_until([&] { return started.load() == kTasks; }));
		// The waiting tasks stand for user processes.
		std::map<u32, int> seen;
		for (auto &t : tasks) {
			t->task()->flags &= ~PF_KTHREAD;
			seen[(u32)task_tgid_vnr(t->task())] = 0;
		}
		// A socket that never showed a bigger buffer than a page gets page-sized pieces.
		long fd = nl_socket(NETLINK_GENERIC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(nl_bind(um, (int)fd, 0), 0);
		msg_builder m;
		struct genlmsghdr g = {TASKSTATS2_CMD_GET, 1, 0};
		m.msg(c.id, NLM_F_REQUEST | NLM_F_DUMP, 5).put(&g, 4).u32_(TASKSTATS_TYPE_FOREACH, 0x03E8FC18).end();
		ASSERT_EQ(nl_send(um, (int)fd, m.b, 0), (long)m.b.size());
		int pieces = 0;
		bool done = false;
		while (!done) {
			received r = nl_recv(um, (int)fd, 4096);
			// A failed or empty read ends the test here instead of looping for an NLMSG_DONE that
			// never comes. MSG_TRUNC would mean a piece larger than the 4096 bytes offered, with
			// records lost.
			ASSERT_GT(r.ret, 0);
			EXPECT_FALSE(r.msg_flags & MSG_TRUNC);
			pieces++;
			for (auto &msg : messages_of(r.data)) {
				if (msg.h.nlmsg_type == NLMSG_DONE) {
					done = true;
					continue;
				}
				u32 pid = snapshot_of(attrs_of(msg.payload, 4)[TASKSTATS_TYPE_FOREACH]).pid;
				if (seen.count(pid))
					seen[pid]++;
			}
		}
		sys_close((unsigned int)fd);
		// The marks go back before go lets the tasks run on to their exit, so that they end as the
		// kernel threads they are.
		for (auto &t : tasks)
			t->task()->flags |= PF_KTHREAD;
		go = true;
		EXPECT_GE(pieces, 3) << "the dump came in more than one piece";
		// A count of 0 is a process lost between two pieces, 2 is one sent again at the start of
		// the next.
		for (auto &[pid, n] : seen)
			EXPECT_EQ(n, 1) << "process " << pid;
	});
}

} // namespace
