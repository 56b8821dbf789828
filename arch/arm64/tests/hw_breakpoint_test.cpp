// Hardware breakpoints: how requests become the control format (a table over both task
// widths), the slot accounting that admits them, the register banks of the host's model
// as installation writes them, and the exception paths (closest watchpoint, step-over).
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "../../../kernel/locking/tests/sleepers.h"

#include <asm/debug-monitors.h>
#include <asm/debug_regs.h>
#include <asm/hw_breakpoint.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <ombri/errno.h>
#include <ombri/hw_breakpoint.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/task.h>

namespace {

// The tests call the breakpoint code directly and compare it with worked numbers, along the path a
// request takes: parsed into an address and control fields, admitted against the slot counts,
// written to a register pair, then met by an exception handler. The slot tests reserve and release
// without installing, while the register tests install without reserving, so the two limits are
// checked apart. Slot counts, the flags of current and the register banks outlive a test, so
// whatever one takes it has to give back, largely through destructors. need_slots() must run
// before anything that depends on the register counts.
constexpr u64 KERNEL_ADDR = 0xffff800010200000;

// One request and its expected outcome. The want_ columns count only where ret is 0. want_len is
// the byte mask of the control word, not a length: bit n stands for byte n from want_addr.
// want_priv is 2 for EL0 and 1 for EL1.
struct parse_case {
	const char *what;
	bool compat;
	bool task_bound;
	u32 type;
	u64 addr, len;
	int ret;
	u64 want_addr;
	u32 want_len, want_type, want_priv;
};

// The address is aligned down and the mask shifted up by the bytes dropped. Four bytes at 0x1004
// give base 0x1000, offset 4 and mask 0xf << 4 = 0xf0; eight bytes there would need bits 4 to 11
// of an 8-bit mask, hence -EINVAL. For a 32-bit task, two bytes at 0x8002 give 0x3 << 2 = 0xc.
const parse_case parse_cases[] = {
	{"64-bit execute of length 8 becomes 4", false, true, HW_BREAKPOINT_X, 0x400000, 8, 0, 0x400000, 0xf, 0, 2},
	{"64-bit execute of length 1 becomes 4", false, true, HW_BREAKPOINT_X, 0x400000, 1, 0, 0x400000, 0xf, 0, 2},
	{"64-bit write, 4 bytes at offset 4: the last that fits", false, true, HW_BREAKPOINT_W, 0x1004, 4, 0, 0x1000, 0xf0, 2, 2},
	{"64-bit write, 8 bytes at offset 4 would watch 4", false, true, HW_BREAKPOINT_W, 0x1004, 8, -EINVAL, 0, 0, 0, 0},
	{"64-bit read, 8 bytes aligned", false, true, HW_BREAKPOINT_R, 0x1000, 8, 0, 0x1000, 0xff, 1, 2},
	{"64-bit read and write, 1 byte at offset 7", false, true, HW_BREAKPOINT_RW, 0x1007, 1, 0, 0x1000, 0x80, 3, 2},
	{"64-bit write, 2 bytes at offset 7 runs over", false, true, HW_BREAKPOINT_RW, 0x1007, 2, -EINVAL, 0, 0, 0, 0},
	{"length 0", false, true, HW_BREAKPOINT_W, 0x1000, 0, -EINVAL, 0, 0, 0, 0},
	{"length 9", false, true, HW_BREAKPOINT_W, 0x1000, 9, -EINVAL, 0, 0, 0, 0},
	{"no type", false, true, HW_BREAKPOINT_EMPTY, 0x1000, 4, -EINVAL, 0, 0, 0, 0},
	{"execute and write together", false, true, HW_BREAKPOINT_X | HW_BREAKPOINT_W, 0x1000, 4, -EINVAL, 0, 0, 0, 0},
	{"a kernel breakpoint bound to a task", false, true, HW_BREAKPOINT_W, KERNEL_ADDR, 4, -EINVAL, 0, 0, 0, 0},
	{"a kernel watchpoint of a CPU is EL1", false, false, HW_BREAKPOINT_W, KERNEL_ADDR, 4, 0, KERNEL_ADDR, 0xf, 2, 1},
	{"32-bit write of 2 at low bits 01", true, true, HW_BREAKPOINT_W, 0x8001, 2, 0, 0x8000, 0x6, 2, 2},
	{"32-bit write of 2 at low bits 10", true, true, HW_BREAKPOINT_W, 0x8002, 2, 0, 0x8000, 0xc, 2, 2},
	{"32-bit write of 2 at low bits 11", true, true, HW_BREAKPOINT_W, 0x8003, 2, -EINVAL, 0, 0, 0, 0},
	{"32-bit write of 1 at low bits 11", true, true, HW_BREAKPOINT_W, 0x8003, 1, 0, 0x8000, 0x8, 2, 2},
	{"32-bit write of 4 at low bits 01", true, true, HW_BREAKPOINT_W, 0x8001, 4, -EINVAL, 0, 0, 0, 0},
	{"32-bit write of 8 aligned by 8", true, true, HW_BREAKPOINT_W, 0x8000, 8, 0, 0x8000, 0xff, 2, 2},
	{"32-bit write of 8 at offset 4", true, true, HW_BREAKPOINT_W, 0x8004, 8, -EINVAL, 0, 0, 0, 0},
	{"32-bit execute of 2 (Thumb)", true, true, HW_BREAKPOINT_X, 0x8002, 2, 0, 0x8000, 0xc, 0, 2},
	{"32-bit execute of 8", true, true, HW_BREAKPOINT_X, 0x8000, 8, -EINVAL, 0, 0, 0, 0},
	{"32-bit execute of 3", true, true, HW_BREAKPOINT_X, 0x8000, 3, -EINVAL, 0, 0, 0, 0},
};

TEST(HwBreakpointParse, RequestsBecomeTheControlFormat)
{
	for (const parse_case &c : parse_cases) {
		SCOPED_TRACE(c.what);
		// The task's width selects the rules, so the flag has to be on before the parse. It is
		// cleared right after the call, ahead of the early continue, so that a refused 32-bit row
		// cannot turn the next row into a 32-bit one.
		if (c.compat)
			set_ti_thread_flag(&current->thread_info, TIF_32BIT);
		struct perf_event bp = {};
		// A null target makes the event CPU-bound. That alone separates the two KERNEL_ADDR rows:
		// refused for a task, accepted as EL1 without one.
		bp.hw.target = c.task_bound ? current : nullptr;
		struct perf_event_attr attr;
		hw_breakpoint_init(&attr);
		attr.bp_type = c.type;
		attr.bp_addr = c.addr;
		attr.bp_len = c.len;
		struct arch_hw_breakpoint hw = {};
		int ret = hw_breakpoint_arch_parse(&bp, &attr, &hw);
		clear_ti_thread_flag(&current->thread_info, TIF_32BIT);
		EXPECT_EQ(ret, c.ret);
		if (ret)
			continue;
		EXPECT_EQ(hw.address, c.want_addr);
		EXPECT_EQ(hw.ctrl.len, c.want_len);
		EXPECT_EQ(hw.ctrl.type, c.want_type);
		EXPECT_EQ(hw.ctrl.privilege, c.want_priv);
		EXPECT_EQ(hw.ctrl.enabled, 1u);
	}
}

TEST(HwBreakpointParse, ControlWordsConvertBack)
{
	// Bit 0 of a control word is the enable, bits 1-2 the privilege, bits 3-4 the type and bits
	// 5-12 the byte mask. 0x0d5 is thus enabled, EL0, type 2 (store) and mask 0x0d5 >> 5 = 0x6,
	// two adjacent bytes, so length 2. The offset of the run does not change the length.
	const struct {
		u32 ctrl;
		int ret, len, type;
	} cases[] = {
		{0x1e5, 0, 4, HW_BREAKPOINT_X},   // len 0xf, execute, EL0
		{0x0d5, 0, 2, HW_BREAKPOINT_W},   // len 0x6 (offset 1), store
		{0x1ffd, 0, 8, HW_BREAKPOINT_RW}, // len 0xff, load and store
		{0x10d, 0, 1, HW_BREAKPOINT_R},   // len 0x8, load
		{0x00d, -EINVAL, 0, 0},           // no bytes
		{0x0b5, -EINVAL, 0, 0},           // 0x5: not one run of bytes
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ctrl);
		struct arch_hw_breakpoint_ctrl ctrl;
		decode_ctrl_reg(c.ctrl, &ctrl);
		int len = 0, type = 0;
		EXPECT_EQ(arch_bp_generic_fields(ctrl, &len, &type), c.ret);
		if (c.ret)
			continue;
		EXPECT_EQ(len, c.len);
		EXPECT_EQ(type, c.type);
	}
}

// The accounting of six breakpoint and four watchpoint registers, once per process.
struct slots_ready {
	slots_ready()
	{
		// The counts are set before the accounting is initialised, and the expected refusals rest
		// on them: a fifth watchpoint and a seventh execute breakpoint.
		num_bp_slots = 6;
		num_wp_slots = 4;
		EXPECT_EQ(init_hw_breakpoint(), 0);
	}
};

void need_slots()
{
	// A function-local static is constructed on the first call and left alone on later ones, so
	// every test can call this and still work when run by itself.
	static slots_ready ready;
}

// An event of the accounting alone: its task is only compared, never entered.
struct bp_event {
	struct perf_event ev = {};
	// A task with cpu -1 may run on any CPU and so counts against all of them; a null task with a
	// CPU number is pinned there. Constructing the event takes no slot, and there is no destructor
	// to release one: the test pairs reserve and release itself.
	bp_event(u32 type, struct task_struct *task, int cpu)
	{
		hw_breakpoint_init(&ev.attr);
		ev.attr.bp_type = type;
		ev.hw.target = task;
		ev.cpu = cpu;
		INIT_LIST_HEAD(&ev.hw.bp_list);
	}
};

// Two distinct non-null values, because null already means CPU-bound. No object lives at either
// address, so code that starts reading through hw.target cannot be tested with them.
struct task_struct *const TASK_A = reinterpret_cast<struct task_struct *>(0x1000);
struct task_struct *const TASK_B = reinterpret_cast<struct task_struct *>(0x2000);

// A watchpoint fits if the pinned ones of a CPU plus the largest count held by one task stay
// within 4. With four of task A, one on CPU 1 would make 5; after one release it is 3 + 1 = 4 and
// fits, and then a further one of task A would make 4 + 1 again.
TEST(HwBreakpointSlots, ATaskHoldsAsManyWatchpointsAsRegistersAndCpuBoundOnesCompeteWithTheBusiestTask)
{
	need_slots();
	bp_event a[5] = {{HW_BREAKPOINT_W, TASK_A, -1}, {HW_BREAKPOINT_W, TASK_A, -1}, {HW_BREAKPOINT_R, TASK_A, -1},
			 {HW_BREAKPOINT_RW, TASK_A, -1}, {HW_BREAKPOINT_W, TASK_A, -1}};
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(reserve_bp_slot(&a[i].ev), 0) << i;
	EXPECT_EQ(reserve_bp_slot(&a[4].ev), -ENOSPC) << "a fifth";
	bp_event exec(HW_BREAKPOINT_X, TASK_A, -1);
	EXPECT_EQ(reserve_bp_slot(&exec.ev), 0) << "execute breakpoints have registers of their own";
	bp_event on_cpu1(HW_BREAKPOINT_W, nullptr, 1);
	EXPECT_EQ(reserve_bp_slot(&on_cpu1.ev), -ENOSPC) << "task A may run on CPU 1 with all four";
	release_bp_slot(&a[3].ev);
	EXPECT_EQ(reserve_bp_slot(&on_cpu1.ev), 0) << "at most three of a task: one left";
	bp_event again(HW_BREAKPOINT_W, TASK_A, -1);
	EXPECT_EQ(reserve_bp_slot(&again.ev), -ENOSPC) << "the CPU-bound one takes the fourth";
	release_bp_slot(&on_cpu1.ev);
	// Only three are left to release: a[3] went earlier, while a[4] and again were refused and
	// hold nothing. A slot left behind here would lower the limit for later tests in the same
	// process.
	for (int i = 0; i < 3; i++)
		release_bp_slot(&a[i].ev);
	release_bp_slot(&exec.ev);
}

// The busiest task counts, not the sum over tasks: A and B hold two each, which weighs 2 on CPU 2
// and leaves room for two pinned events. Summing would give 4 and refuse the first of them.
TEST(HwBreakpointSlots, TwoTasksOfTwoCountAsTwoAgainstACpu)
{
	need_slots();
	bp_event a[2] = {{HW_BREAKPOINT_W, TASK_A, -1}, {HW_BREAKPOINT_W, TASK_A, -1}};
	bp_event b[2] = {{HW_BREAKPOINT_W, TASK_B, -1}, {HW_BREAKPOINT_W, TASK_B, -1}};
	for (auto &e : a)
		ASSERT_EQ(reserve_bp_slot(&e.ev), 0);
	for (auto &e : b)
		ASSERT_EQ(reserve_bp_slot(&e.ev), 0);
	bp_event c1(HW_BREAKPOINT_W, nullptr, 2), c2(HW_BREAKPOINT_W, nullptr, 2), c3(HW_BREAKPOINT_W, nullptr, 2);
	EXPECT_EQ(reserve_bp_slot(&c1.ev), 0);
	EXPECT_EQ(reserve_bp_slot(&c2.ev), 0) << "2 + 2 of 4";
	EXPECT_EQ(reserve_bp_slot(&c3.ev), -ENOSPC);
	bp_event a3(HW_BREAKPOINT_W, TASK_A, -1);
	EXPECT_EQ(reserve_bp_slot(&a3.ev), -ENOSPC) << "CPU 2 has two pinned, task A two";
	for (auto *e : {&c1, &c2})
		release_bp_slot(&e->ev);
	for (auto &e : a)
		release_bp_slot(&e.ev);
	for (auto &e : b)
		release_bp_slot(&e.ev);
}

TEST(HwBreakpointSlots, TypesOutsideTheTwoKindsAreRefused)
{
	need_slots();
	for (u32 type : {HW_BREAKPOINT_EMPTY, HW_BREAKPOINT_INVALID}) {
		bp_event e(type, TASK_A, -1);
		EXPECT_EQ(reserve_bp_slot(&e.ev), -EINVAL) << type;
	}
}

// A real user event of the test's task, through the registration calls.
struct user_bp {
	// Either a real event or an error encoded in the pointer, so it has to pass IS_ERR before
	// being dereferenced. The destructor makes the same check and unregisters only a real one.
	struct perf_event *ev;
	user_bp(u32 type, u64 addr, u64 len)
	{
		struct perf_event_attr attr;
		ptrace_breakpoint_init(&attr);
		attr.bp_type = type;
		attr.bp_addr = addr;
		attr.bp_len = len;
		// Created disabled, the event takes its slot in the accounting without being armed.
		attr.disabled = 1;
		ev = register_user_hw_breakpoint(&attr, nullptr, nullptr, current);
	}
	~user_bp()
	{
		if (!IS_ERR(ev))
			unregister_hw_breakpoint(ev);
	}
};

TEST(HwBreakpointSlots, ModifyingAWatchpointToExecuteMovesItsSlotOrKeepsTheOldOne)
{
	need_slots();
	user_bp w(HW_BREAKPOINT_W, 0x1000, 4);
	ASSERT_FALSE(IS_ERR(w.ev));
	// Starting from a copy keeps the remaining fields equal, which the check requested by the last
	// argument of the modify call demands. The length stays 4, valid for both types.
	struct perf_event_attr attr = w.ev->attr;
	attr.bp_type = HW_BREAKPOINT_X;
	attr.bp_addr = 0x400000;
	EXPECT_EQ(modify_user_hw_breakpoint_check(w.ev, &attr, true), 0) << "only type and address differ";
	EXPECT_EQ(w.ev->attr.bp_type, (u32)HW_BREAKPOINT_X);
	EXPECT_EQ(w.ev->hw.info.ctrl.type, (u32)ARM_BREAKPOINT_EXECUTE);
	// Four more watchpoints fit again, the execute slots hold it now.
	{
		// The inner scope gives these four slots back before the execute registers are filled. All
		// four fit only if w no longer counts as a watchpoint.
		user_bp more[4] = {{HW_BREAKPOINT_W, 0x2000, 4}, {HW_BREAKPOINT_W, 0x2000, 4}, {HW_BREAKPOINT_W, 0x2000, 4},
				   {HW_BREAKPOINT_W, 0x2000, 4}};
		for (auto &m : more)
			EXPECT_FALSE(IS_ERR(m.ev));
	}
	// With every execute register taken the change back fails and the slot stays.
	user_bp x[5] = {{HW_BREAKPOINT_X, 0x400000, 4}, {HW_BREAKPOINT_X, 0x400000, 4}, {HW_BREAKPOINT_X, 0x400000, 4},
			{HW_BREAKPOINT_X, 0x400000, 4}, {HW_BREAKPOINT_X, 0x400000, 4}};
	for (auto &e : x)
		ASSERT_FALSE(IS_ERR(e.ev));
	// w holds one execute slot and x five, which makes six, so this request is the one too many.
	user_bp sixth(HW_BREAKPOINT_X, 0x400000, 4);
	EXPECT_EQ(PTR_ERR(sixth.ev), -ENOSPC);
	attr = w.ev->attr;
	attr.bp_type = HW_BREAKPOINT_W;
	attr.bp_addr = 0x1000;
	// config is not among the fields a modification may change, so the comparison yields -EINVAL;
	// a lack of slots would show as -ENOSPC.
	attr.config = 1;
	EXPECT_EQ(modify_user_hw_breakpoint_check(w.ev, &attr, true), -EINVAL) << "another field differs";
}

struct with_preemption_off {
	with_preemption_off() { preempt_disable(); }
	~with_preemption_off() { preempt_enable(); }
};

int hits[2];
// Not cleared between tests, unlike hits, so an entry means something only when the matching hits
// count is non-zero.
u64 hit_addr[2];
// The context pointer carries a small number, not an address. It indexes both arrays without a
// bounds check, so a tag must be 0 or 1.
void count_hit(struct perf_event *bp, struct perf_sample_data *data, struct pt_regs *)
{
	int i = (int)(unsigned long)bp->overflow_handler_context;
	hits[i]++;
	hit_addr[i] = data->addr;
}

// A hand-made event installed on this CPU, as the perf core would schedule it.
struct installed {
	struct perf_event ev = {};
	int ret;
	// Parsing fills hw.info, which the installation then writes to the registers, so it has to
	// come first. No slot is reserved, which lets a test ask for more events than there are
	// registers and see the installation itself refuse. The choice of handler matters too: with
	// the default one a hit disarms the event and steps over the instruction, with count_hit it
	// stays armed.
	installed(u32 type, u64 addr, u64 len, bool task_bound, int tag = 0, bool default_handler = false)
	{
		hw_breakpoint_init(&ev.attr);
		ev.attr.bp_type = type;
		ev.attr.bp_addr = addr;
		ev.attr.bp_len = len;
		ev.hw.target = task_bound ? current : nullptr;
		// The period the core copies from the attribute when it makes an event.
		ev.hw.sample_period = ev.hw.last_period = ev.attr.sample_period;
		ev.overflow_handler = default_handler ? perf_event_output_forward : count_hit;
		ev.overflow_handler_context = (void *)(unsigned long)tag;
		EXPECT_EQ(hw_breakpoint_arch_parse(&ev, &ev.attr, &ev.hw.info), 0);
		with_preemption_off p;
		ret = arch_install_hw_breakpoint(&ev);
	}
	~installed()
	{
		// An event that was refused owns no register, so there is nothing to uninstall.
		if (ret == 0) {
			with_preemption_off p;
			arch_uninstall_hw_breakpoint(&ev);
		}
	}
};

struct HwBreakpointRegs : testing::Test {
	struct host_debug_regs *regs;
	void SetUp() override
	{
		need_slots();
		regs = host_debug_regs_of(raw_smp_processor_id());
		// A non-zero pattern makes a missing write visible: a control register that reads 0 after
		// uninstalling was really cleared, not just untouched.
		for (u64 &r : regs->bank)
			r = 0xa5a5a5a5a5a5a5a5;
		regs->at_el2 = false;
		memset(hits, 0, sizeof(hits));
	}
	void TearDown() override { regs->at_el2 = false; }
	// The bank is one flat array in which each kind of register starts at its own base, so i is
	// the slot number within the kind.
	u64 bvr(int i) { return regs->bank[AARCH64_DBG_REG_BVR + i]; }
	u64 bcr(int i) { return regs->bank[AARCH64_DBG_REG_BCR + i]; }
	u64 wvr(int i) { return regs->bank[AARCH64_DBG_REG_WVR + i]; }
	u64 wcr(int i) { return regs->bank[AARCH64_DBG_REG_WCR + i]; }
};

TEST_F(HwBreakpointRegs, InstallWritesValueAndControlAndUninstallClearsTheControl)
{
	{
		installed x(HW_BREAKPOINT_X, 0x400008, 4, true);
		ASSERT_EQ(x.ret, 0);
		EXPECT_EQ(bvr(0), 0x400008u);
		EXPECT_EQ(bcr(0), 0x1e5u) << "length 0xf, execute, EL0, enabled";
		installed w(HW_BREAKPOINT_W, 0x1002, 2, true);
		EXPECT_EQ(wvr(0), 0x1000u);
		// Address 0x1002 leaves offset 2, so two bytes become mask 0x3 << 2 = 0xc. Then 0xc << 5 =
		// 0x180, plus 0x10 for store, 0x4 for EL0 and 0x1 for enabled, gives 0x195.
		EXPECT_EQ(wcr(0), 0x195u) << "bytes 2 and 3, store, EL0, enabled";
		EXPECT_EQ(mdscr_read() & (1U << 15), 1U << 15);
	}
	EXPECT_EQ(bcr(0), 0u);
	EXPECT_EQ(wcr(0), 0u);
	EXPECT_EQ(mdscr_read() & (1U << 15), 0u) << "the monitors go with their last user";
}

TEST_F(HwBreakpointRegs, AnEl1BreakpointCarriesHmcAtEl2Only)
{
	{
		installed k(HW_BREAKPOINT_X, KERNEL_ADDR, 4, false);
		EXPECT_EQ(bcr(0), 0x1e3u) << "EL1, no HMC at EL1";
	}
	// Switched after the first event is gone, since the bit is decided when the control word is
	// written. TearDown switches it back even if an expectation fails.
	regs->at_el2 = true;
	{
		installed k(HW_BREAKPOINT_X, KERNEL_ADDR, 4, false);
		EXPECT_EQ(bcr(0), 0x1e3u | (1u << 13));
		installed u(HW_BREAKPOINT_X, 0x400000, 4, true);
		EXPECT_EQ(bcr(1), 0x1e5u) << "an EL0 breakpoint never";
	}
}

TEST_F(HwBreakpointRegs, WithEverySlotTakenInstallFailsWithOneWarning)
{
	installed w[4] = {{HW_BREAKPOINT_W, 0x1000, 4, true}, {HW_BREAKPOINT_W, 0x1010, 4, true},
			  {HW_BREAKPOINT_W, 0x1020, 4, true}, {HW_BREAKPOINT_W, 0x1030, 4, true}};
	for (auto &e : w)
		ASSERT_EQ(e.ret, 0);
	testing::internal::CaptureStderr();
	installed fifth(HW_BREAKPOINT_W, 0x1040, 4, true);
	installed sixth(HW_BREAKPOINT_W, 0x1050, 4, true);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_EQ(fifth.ret, -ENOSPC);
	EXPECT_EQ(sixth.ret, -ENOSPC);
	size_t first = out.find("Can't find any breakpoint slot");
	EXPECT_NE(first, std::string::npos) << out;
	EXPECT_EQ(out.find("Can't find any breakpoint slot", first + 1), std::string::npos) << "once";
}

// The distance runs from the nearest watched byte. a covers 0x1000 to 0x1003 and b 0x2000 to
// 0x2007, so 0x1005 is 2 from a and 0xffb from b. The last row lies inside a, so only its access
// type can rule it out.
TEST_F(HwBreakpointRegs, AHitPastEveryRangeGoesToTheClosestWatchpoint)
{
	installed a(HW_BREAKPOINT_W, 0x1000, 4, true, 0);
	installed b(HW_BREAKPOINT_W, 0x2000, 8, true, 1);
	struct pt_regs user = {};
	user.pstate = PSR_MODE_EL0t;
	// Bit 6 of the syndrome (WnR) tells a write from a read.
	const unsigned int store = 1U << 6;
	const struct {
		u64 addr;
		unsigned int esr;
		int a, b;
	} cases[] = {
		{0x1003, store, 1, 0},  // the last watched byte of a
		{0x1005, store, 1, 0},  // 2 bytes past a
		{0x1ffe, store, 0, 1},  // 2 bytes before b
		{0x2007, store, 0, 1},  // inside b
		{0x1002, 0, 0, 0},      // a load: neither watches loads
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.addr);
		memset(hits, 0, sizeof(hits));
		EXPECT_EQ(watchpoint_handler(c.addr, c.esr, &user), 0);
		EXPECT_EQ(hits[0], c.a);
		EXPECT_EQ(hits[1], c.b);
		if (c.a)
			EXPECT_EQ(hit_addr[0], c.addr);
		if (c.b)
			EXPECT_EQ(hit_addr[1], c.addr);
	}
	EXPECT_EQ(wcr(0) & 1, 1u) << "a handler of its own: no step-over, the watchpoint stays armed";
}

TEST_F(HwBreakpointRegs, ABreakpointMetWhileSteppingLeavesTheStepToTheStepper)
{
	installed x(HW_BREAKPOINT_X, 0x400100, 4, true, 0, true);
	struct pt_regs user = {};
	user.pstate = PSR_MODE_EL0t;
	user.pc = 0x400100;
	struct debug_info *dbg = &current->thread.debug;
	*dbg = {};
	// The task is already being stepped when the breakpoint hits. The handler has to remember this
	// in suspended_step, because its own step-over uses the same mechanism and must not swallow
	// the step the task's stepper waits for.
	set_ti_thread_flag(&current->thread_info, TIF_SINGLESTEP);
	EXPECT_EQ(breakpoint_handler(0, 0, &user), 0);
	EXPECT_EQ(local64_read(&x.ev.count), 1);
	EXPECT_EQ(dbg->bps_disabled, 1);
	EXPECT_EQ(dbg->suspended_step, 1);
	EXPECT_EQ(bcr(0) & 1, 0u) << "off for the step over it";
	EXPECT_EQ(reinstall_suspended_bps(&user), 1) << "the step is reported";
	EXPECT_EQ(dbg->bps_disabled, 0);
	EXPECT_EQ(dbg->suspended_step, 0);
	EXPECT_EQ(bcr(0) & 1, 1u);
	EXPECT_TRUE(test_ti_thread_flag(&current->thread_info, TIF_SINGLESTEP)) << "still stepping";
	EXPECT_EQ(reinstall_suspended_bps(&user), 1) << "a plain step afterwards";
	clear_ti_thread_flag(&current->thread_info, TIF_SINGLESTEP);
}

TEST_F(HwBreakpointRegs, AKernelWatchpointStepsOverTheStoreAndRearms)
{
	installed k(HW_BREAKPOINT_W, KERNEL_ADDR, 8, false, 0, true);
	struct pt_regs kernel = {};
	kernel.pstate = PSR_MODE_EL1h;
	// Starts with kernel single-step off, so that finding it active below is the handler's doing.
	host_debug_regs_of(raw_smp_processor_id())->mdscr = 0;
	// Interrupts and preemption stay off from the hit to the re-arming, as both work on this CPU's
	// registers. The checks in between are EXPECT, not ASSERT, since an early return would leave
	// them off.
	local_irq_disable();
	preempt_disable();
	EXPECT_EQ(watchpoint_handler(KERNEL_ADDR + 3, 1U << 6, &kernel), 0);
	EXPECT_EQ(local64_read(&k.ev.count), 1);
	EXPECT_EQ(wcr(0) & 1, 0u);
	EXPECT_TRUE(kernel.pstate & PSR_SS_BIT);
	EXPECT_TRUE(kernel_active_single_step());
	EXPECT_EQ(reinstall_suspended_bps(&kernel), 0) << "the step was the step-over's";
	EXPECT_EQ(wcr(0) & 1, 1u) << "armed again";
	EXPECT_FALSE(kernel_active_single_step());
	preempt_enable();
	local_irq_enable();
}

TEST(HwBreakpointSlotCounts, UnknownTypesWarnAndHaveNone)
{
	need_slots();
	EXPECT_EQ(hw_breakpoint_slots(TYPE_INST), 6);
	EXPECT_EQ(hw_breakpoint_slots(TYPE_DATA), 4);
	testing::internal::CaptureStderr();
	// 2 is neither of the two types, and register 16 lies past the last possible index, 15. Both
	// calls warn and return 0 instead of failing.
	EXPECT_EQ(hw_breakpoint_slots(2), 0);
	EXPECT_EQ(read_wb_reg(AARCH64_DBG_REG_BVR, 16), 0u);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("hw-breakpoint: unknown slot type: 2"), std::string::npos) << out;
	EXPECT_NE(out.find("hw-breakpoint: attempt to read from unknown breakpoint register 16"), std::string::npos) << out;
}

} // namespace
