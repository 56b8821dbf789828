// perf_event_open on the host: the attribute copy and its checks, the paranoia levels, the
// group rules, and that a refused open leaves nothing behind.
#include "perf_fixture.h"

#include <ombri/cred.h>
#include <ombri/sysctl.h>
#include <ombri/signal_struct.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/resource.h>

using namespace perf_test;

namespace {

// Each case puts its size in the attribute, copies it to user memory and opens. A successful open
// is judged by the size the event keeps, a refused one by the size word the kernel wrote back to
// the caller. Size 0 is kept as 64, and every refusal reports 112.
TEST(PerfOpen, AttributeSizes)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct {
			u32 size;
			bool tail_dirty;
			long want;
			u32 size_after;
		} cases[] = {
			{0, false, 0, 64},       // the first ABI version
			{63, false, -E2BIG, 112}, // below it
			{64, false, 0, 64},
			{4096, false, 0, 4096},
			{4097, false, -E2BIG, 112},
			{120, true, -E2BIG, 112}, // bytes the kernel does not know must be zero
			{120, false, 0, 120},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.size);
			// The buffer is longer than the largest size tried, 4097, and zeroed, so a refusal
			// comes from the size itself or from the one byte dirtied below, not from stray
			// memory.
			auto u = um.alloc<u8>(4200);
			memset(u.k, 0, 4200);
			struct perf_event_attr a = attr_of(p.sw);
			a.size = c.size;
			memcpy(u.k, &a, sizeof(a));
			// Byte 115 lies past the 112 bytes the kernel reports as its own size but inside the
			// declared 120, so it counts as an unknown byte that is not zero.
			if (c.tail_dirty)
				u.k[115] = 1;
			long fd = sys_perf_event_open(reinterpret_cast<struct perf_event_attr *>(u.u), 0, -1, -1, 0);
			if (c.want == 0) {
				ASSERT_GE(fd, 0);
				EXPECT_EQ(event_of(fd)->attr.size, c.size_after);
				close_fd(fd);
			} else {
				EXPECT_EQ(fd, c.want);
				u32 now;
				// The size field is the second 32-bit word of the attribute, after the type, hence
				// the offset 4.
				memcpy(&now, u.k + 4, 4);
				EXPECT_EQ(now, c.size_after);
			}
		}
	});
}

// Most limits are tested from both sides, the last accepted value beside the first refused one:
// sample_type bits 19 and 20, read_format bits 3 and 4, flags 0x8 and 0x10, register bits 32 and
// 33.
TEST(PerfOpen, ReservedBitsAndRegisterRequests)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct {
			const char *what;
			std::function<void(struct perf_event_attr &)> set;
			long want;
			unsigned long flags;
		} cases[] = {
			{"sample_type bit 19", [](auto &a) { a.sample_type = 1ULL << 19; }, 0, 0},
			{"sample_type bit 20", [](auto &a) { a.sample_type = 1ULL << 20; }, -EINVAL, 0},
			{"read_format bit 3", [](auto &a) { a.read_format = 1ULL << 3; }, 0, 0},
			{"read_format bit 4", [](auto &a) { a.read_format = 1ULL << 4; }, -EINVAL, 0},
			{"flag 0x8", [](auto &) {}, 0, 0x8},
			{"flag 0x10", [](auto &) {}, -EINVAL, 0x10},
			{"regs_user 0",
			 [](auto &a) {
				 a.sample_type = PERF_SAMPLE_REGS_USER;
				 // Asking for user registers with an empty mask is refused; perf_reg_validate
				 // turns down a mask of 0 in the same way.
				 a.sample_regs_user = 0;
			 },
			 -EINVAL, 0},
			{"regs_user bit 32",
			 [](auto &a) {
				 a.sample_type = PERF_SAMPLE_REGS_USER;
				 a.sample_regs_user = 1ULL << 32;
			 },
			 0, 0},
			{"regs_user bit 33",
			 [](auto &a) {
				 a.sample_type = PERF_SAMPLE_REGS_USER;
				 a.sample_regs_user = 1ULL << 33;
			 },
			 -EINVAL, 0},
			{"stack_user 65535",
			 [](auto &a) {
				 a.sample_type = PERF_SAMPLE_STACK_USER;
				 // 65535 is 8 x 8191 + 7, so it is not a multiple of 8. The next case, 65528, is 8
				 // x 8191 and passes, while 12 fails although it is small.
				 a.sample_stack_user = 65535;
			 },
			 -EINVAL, 0},
			{"stack_user 65528",
			 [](auto &a) {
				 a.sample_type = PERF_SAMPLE_STACK_USER;
				 a.sample_stack_user = 65528;
			 },
			 0, 0},
			{"stack_user 12",
			 [](auto &a) {
				 a.sample_type = PERF_SAMPLE_STACK_USER;
				 a.sample_stack_user = 12;
			 },
			 -EINVAL, 0},
			{"reserved flag bits", [](auto &a) { a.__reserved_1 = 1; }, -EINVAL, 0},
			{"reserved tail field", [](auto &a) { a.__reserved_2 = 1; }, -EINVAL, 0},
			{"inherit with READ",
			 [](auto &a) {
				 a.inherit = 1;
				 a.sample_type = PERF_SAMPLE_READ;
			 },
			 -EINVAL, 0},
			{"cgroup event", [](auto &) {}, -EINVAL, PERF_FLAG_PID_CGROUP},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			// The attribute is rebuilt for each case, so a bit set by one case cannot cause the
			// refusal of the next.
			struct perf_event_attr a = attr_of(p.sw);
			c.set(a);
			long fd = open_event(um, a, 0, -1, -1, c.flags);
			if (c.want) {
				EXPECT_EQ(fd, c.want);
			} else {
				ASSERT_GE(fd, 0);
				close_fd(fd);
			}
		}
	});
}

TEST(PerfOpen, SampleFrequencyLimit)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		// With freq set, the value is a rate in samples per second and 100000 is the highest one
		// accepted.
		struct perf_event_attr a = attr_of(p.sw);
		a.freq = 1;
		a.sample_freq = 100000;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		close_fd(fd);
		a.sample_freq = 100001;
		EXPECT_EQ(open_event(um, a, 0, -1), -EINVAL);
		// sample_freq and sample_period share one field of the attribute. Clearing freq makes the
		// kernel read it as a period, where bit 63 must stay clear.
		a.freq = 0;
		a.sample_period = 1ULL << 63;
		EXPECT_EQ(open_event(um, a, 0, -1), -EINVAL);
	});
}

TEST(PerfOpen, ParanoiaForUnprivilegedCallers)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		// The capability is taken away first, because a caller holding it would pass the paranoia
		// checks whatever the level.
		cred_test::without_capability no_admin(CAP_SYS_ADMIN);
		struct perf_event_attr a = attr_of(p.sw);
		a.exclude_kernel = 0;
		EXPECT_EQ(open_event(um, a, 0, -1), -EACCES) << "counting in the kernel at level 2";
		a.exclude_kernel = 1;
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		close_fd(fd);
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EACCES) << "a CPU-wide event";
		// The level is a global that other tests see too, so it is saved here and put back at the
		// end.
		int saved = sysctl_perf_event_paranoid;
		sysctl_perf_event_paranoid = 0;
		fd = open_event(um, a, -1, kCpu);
		EXPECT_GE(fd, 0) << "level 0 allows CPU-wide events";
		// The check before this is an EXPECT with a guarded close: an ASSERT would leave the
		// lambda at once and skip restoring the level.
		if (fd >= 0)
			close_fd(fd);
		// Level 1 still refuses the CPU-wide event, so 0 is the highest level at which this caller
		// may open one.
		sysctl_perf_event_paranoid = 1;
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EACCES);
		sysctl_perf_event_paranoid = saved;
	});
}

// A sibling must sit on its leader's CPU and may be neither pinned nor exclusive, since those two
// describe how a whole group is scheduled and belong to its leader.
TEST(PerfOpen, GroupRules)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		long leader = open_event(um, a, -1, kCpu);
		ASSERT_GE(leader, 0);
		for (int which = 0; which < 2; which++) {
			// The sibling starts as a copy of the accepted leader's attributes, so the single bit
			// added is the only possible reason for the refusal.
			struct perf_event_attr s = a;
			if (which)
				s.exclusive = 1;
			else
				s.pinned = 1;
			EXPECT_EQ(open_event(um, s, -1, kCpu, (int)leader), -EINVAL) << which;
		}
		EXPECT_EQ(open_event(um, a, -1, kCpu + 1, (int)leader), -EINVAL) << "another CPU";
		EXPECT_EQ(open_event(um, a, -1, kCpu, 1000), -EBADF) << "no such descriptor";
		close_fd(leader);
	});
}

// The sum a group member's records can reach (read size counting the new member, sample
// header without the read part, id header, 8 for the record header) must stay below 16384.
TEST(PerfOpen, GroupRecordSizeLimit)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.sw);
		// Read size 24 + 8 per member; sample header 56; id header 48.
		a.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
		// The first seven fields, IP to PHYS_ADDR, take 8 bytes each and make the 56. The six from
		// TID to IDENTIFIER make the 48.
		a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_ADDR | PERF_SAMPLE_PERIOD | PERF_SAMPLE_WEIGHT |
				PERF_SAMPLE_DATA_SRC | PERF_SAMPLE_TRANSACTION | PERF_SAMPLE_PHYS_ADDR | PERF_SAMPLE_TID |
				PERF_SAMPLE_TIME | PERF_SAMPLE_ID | PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_CPU |
				PERF_SAMPLE_IDENTIFIER;
		struct rlimit saved = current->signal->rlim[RLIMIT_NOFILE];
		// The leader and 2029 siblings are open at the same time, so the descriptor limit has to
		// lie above 2030; otherwise the loop could end on that limit and not on the record size.
		current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 4096;
		long leader = open_event(um, a, 0, -1);
		ASSERT_GE(leader, 0);
		// The k-th sibling sums 144 + 8k: 16376 for k = 2029, 16384 for k = 2030.
		std::vector<long> fds;
		long last = 0;
		// With k siblings the group has k + 1 members, so the sum is 24 + 8(k + 1) + 56 + 48 + 8.
		// The loop runs just far enough to meet the first refusal; if none comes, last stays a
		// valid descriptor and the check after the loop fails.
		for (int k = 1; k <= 2030; k++) {
			last = open_event(um, a, 0, -1, (int)leader);
			if (last < 0) {
				EXPECT_EQ(k, 2030);
				break;
			}
			fds.push_back(last);
		}
		EXPECT_EQ(last, -E2BIG);
		EXPECT_EQ(fds.size(), 2029u);
		for (long fd : fds)
			close_fd(fd);
		close_fd(leader);
		current->signal->rlim[RLIMIT_NOFILE] = saved;
	});
}

TEST(PerfOpen, TargetsAndKinds)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		// This PMU serves CPU-wide events only, so the same attributes fail for a task and succeed
		// for a CPU.
		struct perf_event_attr a = attr_of(p.second);
		EXPECT_EQ(open_event(um, a, 0, -1), -EINVAL) << "a PMU without task contexts";
		long fd = open_event(um, a, -1, kCpu);
		EXPECT_GE(fd, 0) << "its CPU-wide events work";
		if (fd >= 0)
			close_fd(fd);
		a = attr_of(p.noirq);
		a.sample_period = 1000;
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EOPNOTSUPP) << "sampling without an interrupt";
		// A period of 0 turns the request into plain counting, which needs no interrupt.
		a.sample_period = 0;
		fd = open_event(um, a, -1, kCpu);
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			close_fd(fd);
		a = attr_of(p.sw);
		EXPECT_EQ(open_event(um, a, 999999, -1), -ESRCH);
		EXPECT_EQ(open_event(um, a, -1, -1), -EINVAL) << "neither a task nor a CPU";
		// CPU numbers run from 0 to NR_CPUS - 1, so this is the first one out of range.
		EXPECT_EQ(open_event(um, a, -1, NR_CPUS), -EINVAL);
		a.type = 77;
		EXPECT_EQ(open_event(um, a, 0, -1), -ENOENT) << "no PMU takes it";
	});
}

// The PMU takes one event at a time here, and CPU-wide and per-task events also shut each other
// out.
TEST(PerfOpen, ExclusivePmu)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.excl);
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EBUSY) << "two in one context";
		EXPECT_EQ(open_event(um, a, 0, -1), -EBUSY) << "per-task while a CPU-wide one exists";
		// The close has to give up the CPU-wide claim, or the per-task open that follows would
		// still find the PMU busy.
		close_fd(fd);
		fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EBUSY) << "CPU-wide while a per-task one exists";
		close_fd(fd);
	});
}

} // namespace

namespace {

// Target of the write breakpoint; its 8 bytes match HW_BREAKPOINT_LEN_8.
volatile u64 watched;

TEST(PerfOpen, BreakpointKernelCounters)
{
	with_perf([](cred_test::user_memory &, pmus &) {
		struct perf_event_attr attr;
		hw_breakpoint_init(&attr);
		attr.bp_addr = (u64)(uintptr_t)&watched;
		attr.bp_len = HW_BREAKPOINT_LEN_8;
		attr.bp_type = HW_BREAKPOINT_W;
		struct perf_event **events = register_wide_hw_breakpoint(&attr, nullptr, nullptr);
		// Failure arrives as an error code inside the pointer, so a comparison with null would
		// miss it.
		ASSERT_FALSE(IS_ERR(events)) << PTR_ERR(events);
		unregister_wide_hw_breakpoint(events);
		// Length and type carry over from the wide breakpoint; only the address changes, to a low
		// one that suits a user task.
		attr.bp_addr = 0x1000;
		struct perf_event *bp = register_user_hw_breakpoint(&attr, nullptr, nullptr, current);
		ASSERT_FALSE(IS_ERR(bp)) << PTR_ERR(bp);
		unregister_hw_breakpoint(bp);
	});
}

} // namespace
