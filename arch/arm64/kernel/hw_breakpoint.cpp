// Hardware breakpoints and watchpoints on arm64: breakpoint events turned into the debug
// control format, placed in this CPU's register slots, and their exceptions handled with a
// single step over the trapping instruction so that execution goes on.
#define pr_fmt(fmt) "hw-breakpoint: " fmt
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/debug_regs.h>
#include <asm/hw_breakpoint.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/bug.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/hw_breakpoint.h>
#include <ombri/init.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/signal.h>
#include <asm/suspend.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

// Event requests are checked and turned into an address plus a byte mask, and installing one
// claims a per-CPU slot whose index is also the number of the register pair it is written to. When
// an exception arrives, the handlers compare the trapped address with those registers, report the
// matching events and, where a step is needed, disarm the bank and start a single step. The end of
// that step leads to reinstall_suspended_bps, which arms the banks again. The per-task disabled
// flags and the per-CPU kernel step state carry this progress between exceptions, and the thread
// switch keeps the user-level enable bits in line with the incoming task. Slot counts must be set
// before any of this runs.
int num_bp_slots, num_wp_slots;

namespace {

constexpr unsigned ID_AA64DFR0_BRPS_SHIFT = 12, ID_AA64DFR0_WRPS_SHIFT = 20;

DEFINE_PER_CPU(struct perf_event *[ARM_MAX_BRP], bp_slot_events);
DEFINE_PER_CPU(struct perf_event *[ARM_MAX_WRP], wp_slot_events);
// Progress of a step over a kernel-mode hit on this CPU. It is per CPU and not per task, unlike
// the flags for user-mode hits in thread.debug. NONE means no step is pending, ACTIVE means
// step_over started one, and SUSPEND means kernel stepping was already on and must be left on
// afterwards.
DEFINE_PER_CPU(int, kernel_bp_step_state);

// INSTALL and UNINSTALL change slot ownership. RESTORE only finds the slot an event already holds
// and writes its registers again, for a CPU whose registers lost their contents.
enum hw_breakpoint_ops {
	HW_BREAKPOINT_INSTALL,
	HW_BREAKPOINT_UNINSTALL,
	HW_BREAKPOINT_RESTORE,
};

// An event with no target task is not tied to a 32-bit task, so it counts as native and gets the
// A64 length and alignment rules.
bool is_compat_bp(struct perf_event *bp)
{
	struct task_struct *tsk = bp->hw.target;
	return tsk && test_ti_thread_flag(&tsk->thread_info, TIF_32BIT);
}

int debug_exception_level(int privilege)
{
	switch (privilege) {
	case AARCH64_BREAKPOINT_EL0:
		return DBG_ACTIVE_EL0;
	case AARCH64_BREAKPOINT_EL1:
		return DBG_ACTIVE_EL1;
	default:
		pr_warn("invalid breakpoint privilege level %d\n", privilege);
		return -EINVAL;
	}
}

// Returns the slot index, which the caller uses as the hardware register number, so an event must
// keep its index while it is installed. INSTALL takes the first empty slot. The other two look for
// the event itself, and -ENOSPC means either that the bank is full or that the event is not in it.
int hw_breakpoint_slot_setup(struct perf_event **slots, int max_slots, struct perf_event *bp,
			     enum hw_breakpoint_ops ops)
{
	for (int i = 0; i < max_slots; ++i) {
		struct perf_event **slot = &slots[i];
		switch (ops) {
		case HW_BREAKPOINT_INSTALL:
			if (!*slot) {
				*slot = bp;
				return i;
			}
			break;
		case HW_BREAKPOINT_UNINSTALL:
			if (*slot == bp) {
				*slot = nullptr;
				return i;
			}
			break;
		case HW_BREAKPOINT_RESTORE:
			if (*slot == bp)
				return i;
			break;
		default:
			pr_warn("Unhandled hw breakpoint ops %d\n", ops);
			return -EINVAL;
		}
	}
	return -ENOSPC;
}

u32 encode_for_slot(struct arch_hw_breakpoint *info)
{
	u32 ctrl = encode_ctrl_reg(info->ctrl);
	// At EL2 an EL1 breakpoint matches only with HMC set.
	if (info->ctrl.privilege == AARCH64_BREAKPOINT_EL1 && debug_kernel_at_el2())
		ctrl |= ARM_BREAKPOINT_HMC;
	return ctrl;
}

// Works on the slots and registers of the CPU it runs on, so the caller must not migrate during
// the call. The privilege is checked before a slot is claimed: a bad level returns an error with
// the slot table untouched.
int hw_breakpoint_control(struct perf_event *bp, enum hw_breakpoint_ops ops)
{
	struct arch_hw_breakpoint *info = counter_arch_bp(bp);
	struct perf_event **slots;
	struct debug_info *debug_info = &current->thread.debug;
	int i, max_slots, ctrl_reg, val_reg;
	bool enabled;
	if (info->ctrl.type == ARM_BREAKPOINT_EXECUTE) {
		ctrl_reg = AARCH64_DBG_REG_BCR;
		val_reg = AARCH64_DBG_REG_BVR;
		slots = *this_cpu_ptr(&bp_slot_events);
		max_slots = num_bp_slots;
		// While the current task is stepping over a hit its bank is meant to stay off, so an event
		// written now must go in disarmed. reinstall_suspended_bps sets the enable bit later.
		enabled = !debug_info->bps_disabled;
	} else {
		ctrl_reg = AARCH64_DBG_REG_WCR;
		val_reg = AARCH64_DBG_REG_WVR;
		slots = *this_cpu_ptr(&wp_slot_events);
		max_slots = num_wp_slots;
		enabled = !debug_info->wps_disabled;
	}
	int dbg_el = debug_exception_level(info->ctrl.privilege);
	if (dbg_el < 0)
		return dbg_el;
	i = hw_breakpoint_slot_setup(slots, max_slots, bp, ops);
	if (WARN_ONCE(i < 0, "Can't find any breakpoint slot"))
		return i;
	switch (ops) {
	case HW_BREAKPOINT_INSTALL:
		// Only INSTALL does this, paired with the disable in UNINSTALL. RESTORE enters below it,
		// so bringing registers back does not add a second enable for the same event.
		enable_debug_monitors(dbg_el);
		[[fallthrough]];
	case HW_BREAKPOINT_RESTORE: {
		// The address goes in before the control word, so the slot is never armed with the address
		// of an earlier event.
		write_wb_reg(val_reg, i, info->address);
		u32 ctrl = encode_for_slot(info);
		// Bit 0 is the enable bit. It follows the task's disabled flag here, whatever value the
		// encoding gave it.
		if (enabled)
			ctrl |= 0x1;
		else
			ctrl &= ~0x1U;
		write_wb_reg(ctrl_reg, i, ctrl);
		break;
	}
	case HW_BREAKPOINT_UNINSTALL:
		write_wb_reg(ctrl_reg, i, 0);
		disable_debug_monitors(dbg_el);
		break;
	}
	return 0;
}

// Turns a byte mask that starts at bit 0 into a byte count. A mask already shifted to its offset,
// such as 0x3c, matches no case and gives 0, so callers must shift it down first or handle 0.
int get_hbp_len(u8 hbp_len)
{
	switch (hbp_len) {
	case ARM_BREAKPOINT_LEN_1: return 1;
	case ARM_BREAKPOINT_LEN_2: return 2;
	case ARM_BREAKPOINT_LEN_3: return 3;
	case ARM_BREAKPOINT_LEN_4: return 4;
	case ARM_BREAKPOINT_LEN_5: return 5;
	case ARM_BREAKPOINT_LEN_6: return 6;
	case ARM_BREAKPOINT_LEN_7: return 7;
	case ARM_BREAKPOINT_LEN_8: return 8;
	default: return 0;
	}
}

int arch_build_bp_info(struct perf_event *bp, const struct perf_event_attr *attr, struct arch_hw_breakpoint *hw)
{
	switch (attr->bp_type) {
	case HW_BREAKPOINT_X: hw->ctrl.type = ARM_BREAKPOINT_EXECUTE; break;
	case HW_BREAKPOINT_R: hw->ctrl.type = ARM_BREAKPOINT_LOAD; break;
	case HW_BREAKPOINT_W: hw->ctrl.type = ARM_BREAKPOINT_STORE; break;
	case HW_BREAKPOINT_RW: hw->ctrl.type = ARM_BREAKPOINT_LOAD | ARM_BREAKPOINT_STORE; break;
	default: return -EINVAL;
	}
	static constexpr u8 masks[] = {0, ARM_BREAKPOINT_LEN_1, ARM_BREAKPOINT_LEN_2, ARM_BREAKPOINT_LEN_3,
				       ARM_BREAKPOINT_LEN_4, ARM_BREAKPOINT_LEN_5, ARM_BREAKPOINT_LEN_6,
				       ARM_BREAKPOINT_LEN_7, ARM_BREAKPOINT_LEN_8};
	if (attr->bp_len < 1 || attr->bp_len > 8)
		return -EINVAL;
	// The mask is still unshifted here: bit 0 stands for the requested address itself.
	// hw_breakpoint_arch_parse moves it once the address has been aligned down.
	hw->ctrl.len = masks[attr->bp_len];
	if (hw->ctrl.type == ARM_BREAKPOINT_EXECUTE) {
		if (is_compat_bp(bp)) {
			if (hw->ctrl.len != ARM_BREAKPOINT_LEN_2 && hw->ctrl.len != ARM_BREAKPOINT_LEN_4)
				return -EINVAL;
		} else {
			// An A64 instruction is 4 bytes, whatever length was asked.
			hw->ctrl.len = ARM_BREAKPOINT_LEN_4;
		}
	}
	hw->address = attr->bp_addr;
	// The kernel-space check reads both hw->address and hw->ctrl.len, so it has to come after both
	// are set.
	hw->ctrl.privilege = arch_check_bp_in_kernelspace(hw) ? AARCH64_BREAKPOINT_EL1 : AARCH64_BREAKPOINT_EL0;
	hw->ctrl.enabled = !attr->disabled;
	return 0;
}

// Sets or clears the enable bit of every slot of one bank whose event is at the level.
void toggle_bp_registers(int reg, int el, int enable)
{
	int max_slots;
	struct perf_event **slots;
	switch (reg) {
	case AARCH64_DBG_REG_BCR:
		slots = *this_cpu_ptr(&bp_slot_events);
		max_slots = num_bp_slots;
		break;
	case AARCH64_DBG_REG_WCR:
		slots = *this_cpu_ptr(&wp_slot_events);
		max_slots = num_wp_slots;
		break;
	default:
		return;
	}
	for (int i = 0; i < max_slots; ++i) {
		if (!slots[i])
			continue;
		int privilege = counter_arch_bp(slots[i])->ctrl.privilege;
		// User and kernel events share a bank, so the level is compared slot by slot and the other
		// level's slots keep their state.
		if (debug_exception_level(privilege) != el)
			continue;
		// The control word is read back from the hardware so that only the enable bit changes and
		// the type, mask and privilege bits survive.
		u64 ctrl = read_wb_reg(reg, i);
		if (enable)
			ctrl |= 0x1;
		else
			ctrl &= ~0x1UL;
		write_wb_reg(reg, i, ctrl);
	}
}

// A hit that needs a step over its instruction: the bank is off for the step, and the
// step is started unless one is under way already.
void step_over(struct pt_regs *regs, int reg, bool watch)
{
	struct debug_info *debug_info = &current->thread.debug;
	if (user_mode(regs)) {
		toggle_bp_registers(reg, DBG_ACTIVE_EL0, 0);
		if (watch)
			debug_info->wps_disabled = 1;
		else
			debug_info->bps_disabled = 1;
		// Already stepping over the other kind.
		if (watch ? debug_info->bps_disabled : debug_info->wps_disabled)
			return;
		// If the task was being stepped already, the step is shared: suspended_step tells
		// reinstall_suspended_bps to leave stepping on and to pass the exception on. Otherwise the
		// step is started here and ends there.
		if (test_ti_thread_flag(&current->thread_info, TIF_SINGLESTEP))
			debug_info->suspended_step = 1;
		else
			user_enable_single_step(current);
	} else {
		toggle_bp_registers(reg, DBG_ACTIVE_EL1, 0);
		int *kernel_step = this_cpu_ptr(&kernel_bp_step_state);
		// A kernel step is already pending on this CPU. Its completion arms both kernel banks
		// again, so this hit needs nothing beyond the disarming above.
		if (*kernel_step != ARM_KERNEL_STEP_NONE)
			return;
		if (kernel_active_single_step()) {
			*kernel_step = ARM_KERNEL_STEP_SUSPEND;
		} else {
			*kernel_step = ARM_KERNEL_STEP_ACTIVE;
			kernel_enable_single_step(regs);
		}
	}
}

// The distance of addr from the watched bytes [val + first byte, val + last byte]: 0 inside.
u64 get_distance_from_watchpoint(unsigned long addr, u64 val, struct arch_hw_breakpoint_ctrl *ctrl)
{
	addr = untagged_addr(addr);
	// The lowest and highest set bits of the mask give the first and last watched byte, so the
	// mask must not be 0. With val 0x1000 and mask 0x3c the range is 0x1002 to 0x1005: address
	// 0x1000 is at distance 2, 0x1004 at 0 and 0x1008 at 3.
	u32 lens = __builtin_ffs(ctrl->len) - 1;
	u32 lene = 31 - __builtin_clz(ctrl->len);
	u64 wp_low = val + lens, wp_high = val + lene;
	if (addr < wp_low)
		return wp_low - addr;
	if (addr > wp_high)
		return addr - wp_high;
	return 0;
}

// Returns whether the access has to be stepped over. An event with its own overflow handler gets
// no step from here, and its watchpoint stays armed.
bool watchpoint_report(struct perf_event *wp, unsigned long addr, struct pt_regs *regs)
{
	bool step = is_default_overflow_handler(wp);
	struct arch_hw_breakpoint *info = counter_arch_bp(wp);
	info->trigger = addr;
	// A user watchpoint that the kernel hit in a user access is not the user's event; the
	// access still has to complete.
	if (!user_mode(regs) && info->ctrl.privilege == AARCH64_BREAKPOINT_EL0)
		return true;
	perf_bp_event(wp, regs);
	return step;
}

} // namespace

int hw_breakpoint_slots(int type)
{
	switch (type) {
	case TYPE_INST:
		return num_bp_slots;
	case TYPE_DATA:
		return num_wp_slots;
	default:
		pr_warn("unknown slot type: %d\n", type);
		return 0;
	}
}

u64 read_wb_reg(int reg, int n)
{
	if (n < 0 || n >= ARM_MAX_BRP ||
	    (reg != AARCH64_DBG_REG_BVR && reg != AARCH64_DBG_REG_BCR && reg != AARCH64_DBG_REG_WVR &&
	     reg != AARCH64_DBG_REG_WCR)) {
		pr_warn("attempt to read from unknown breakpoint register %d\n", reg + n);
		return 0;
	}
	return debug_bank_read(reg, n);
}

void write_wb_reg(int reg, int n, u64 val)
{
	if (n < 0 || n >= ARM_MAX_BRP ||
	    (reg != AARCH64_DBG_REG_BVR && reg != AARCH64_DBG_REG_BCR && reg != AARCH64_DBG_REG_WVR &&
	     reg != AARCH64_DBG_REG_WCR)) {
		pr_warn("attempt to write to unknown breakpoint register %d\n", reg + n);
		return;
	}
	debug_bank_write(reg, n, val);
}

int arch_install_hw_breakpoint(struct perf_event *bp)
{
	return hw_breakpoint_control(bp, HW_BREAKPOINT_INSTALL);
}

void arch_uninstall_hw_breakpoint(struct perf_event *bp)
{
	hw_breakpoint_control(bp, HW_BREAKPOINT_UNINSTALL);
}

void hw_breakpoint_pmu_read(struct perf_event *) {}

int arch_bp_generic_fields(struct arch_hw_breakpoint_ctrl ctrl, int *gen_len, int *gen_type)
{
	switch (ctrl.type) {
	case ARM_BREAKPOINT_EXECUTE: *gen_type = HW_BREAKPOINT_X; break;
	case ARM_BREAKPOINT_LOAD: *gen_type = HW_BREAKPOINT_R; break;
	case ARM_BREAKPOINT_STORE: *gen_type = HW_BREAKPOINT_W; break;
	case ARM_BREAKPOINT_LOAD | ARM_BREAKPOINT_STORE: *gen_type = HW_BREAKPOINT_RW; break;
	default: return -EINVAL;
	}
	if (!ctrl.len)
		return -EINVAL;
	// The stored mask may be shifted, so it is moved down to bit 0 before the lookup: 0x3c has its
	// lowest bit at 2, becomes 0xf and reads as 4 bytes. A mask with gaps matches no length and is
	// refused.
	int offset = __builtin_ffs(ctrl.len) - 1;
	int len = get_hbp_len((u8)(ctrl.len >> offset));
	if (!len)
		return -EINVAL;
	*gen_len = len;
	return 0;
}

// Both ends must lie in kernel space. The second test also fails when the range wraps past the top
// of the address space, since the sum is then a small number. A mask with no plain length is
// treated as one byte.
int arch_check_bp_in_kernelspace(struct arch_hw_breakpoint *hw)
{
	unsigned int len = get_hbp_len(hw->ctrl.len);
	if (!len)
		len = 1;
	unsigned long va = hw->address;
	return va >= TASK_SIZE && va + len - 1 >= TASK_SIZE;
}

int hw_breakpoint_arch_parse(struct perf_event *bp, const struct perf_event_attr *attr,
			     struct arch_hw_breakpoint *hw)
{
	int ret = arch_build_bp_info(bp, attr, hw);
	if (ret)
		return ret;
	u64 alignment_mask, offset;
	if (is_compat_bp(bp)) {
		alignment_mask = hw->ctrl.len == ARM_BREAKPOINT_LEN_8 ? 0x7 : 0x3;
		offset = hw->address & alignment_mask;
		// For a 32-bit task a 2-byte length may start at offset 0, 1 or 2 and a 1-byte length at 0
		// to 3, while longer ones must be aligned. The cases fall through so that each offset also
		// tries the shorter length before it is refused.
		switch (offset) {
		case 0:
			break;
		case 1:
		case 2:
			if (hw->ctrl.len == ARM_BREAKPOINT_LEN_2)
				break;
			[[fallthrough]];
		case 3:
			if (hw->ctrl.len == ARM_BREAKPOINT_LEN_1)
				break;
			[[fallthrough]];
		default:
			return -EINVAL;
		}
	} else {
		alignment_mask = hw->ctrl.type == ARM_BREAKPOINT_EXECUTE ? 0x3 : 0x7;
		offset = hw->address & alignment_mask;
		// The byte-select mask has eight bits: a range that runs past the aligned double
		// word would silently watch only its first part.
		if (offset + (u64)get_hbp_len(hw->ctrl.len) > 8)
			return -EINVAL;
	}
	// The register takes an aligned address, and the offset moves into the mask. A 4-byte watch at
	// 0x1002 becomes address 0x1000 with mask 0xf << 2 = 0x3c. One at 0x1006 was refused above, as
	// 6 + 4 exceeds 8.
	hw->address &= ~alignment_mask;
	hw->ctrl.len = (u8)(hw->ctrl.len << offset);
	// Per-task kernel breakpoints would follow the task into kernel code run for others.
	if (hw->ctrl.privilege == AARCH64_BREAKPOINT_EL1 && bp->hw.target)
		return -EINVAL;
	return 0;
}

int breakpoint_handler(unsigned long, unsigned int, struct pt_regs *regs)
{
	bool step = false;
	struct perf_event **slots = *this_cpu_ptr(&bp_slot_events);
	unsigned long addr = instruction_pointer(regs);
	for (int i = 0; i < num_bp_slots; ++i) {
		rcu_read_lock();
		struct perf_event *bp = slots[i];
		if (!bp) {
			rcu_read_unlock();
			continue;
		}
		u64 val = read_wb_reg(AARCH64_DBG_REG_BVR, i);
		// The value register holds a word-aligned address, so the low two bits of the pc are
		// dropped here and tested against the mask below. For a 2-byte breakpoint at 0x1002 the
		// register holds 0x1000 and the mask is 0xc: pc 0x1002 selects bit 2 and matches, pc
		// 0x1000 selects bit 0 and does not.
		if (val != (addr & ~0x3UL)) {
			rcu_read_unlock();
			continue;
		}
		struct arch_hw_breakpoint_ctrl ctrl;
		decode_ctrl_reg((u32)read_wb_reg(AARCH64_DBG_REG_BCR, i), &ctrl);
		if (!((1U << (addr & 0x3)) & ctrl.len)) {
			rcu_read_unlock();
			continue;
		}
		counter_arch_bp(bp)->trigger = addr;
		perf_bp_event(bp, regs);
		// With the default handler nothing else moves execution past the instruction, so it must
		// be stepped over. One such event among the matches is enough, and the step is started
		// once, after the loop.
		if (is_default_overflow_handler(bp))
			step = true;
		rcu_read_unlock();
	}
	if (step)
		step_over(regs, AARCH64_DBG_REG_BCR, false);
	return 0;
}

int watchpoint_handler(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	bool step = false;
	int closest_match = -1;
	u64 min_dist = ~0ULL;
	struct perf_event **slots = *this_cpu_ptr(&wp_slot_events);
	int access = (esr & AARCH64_ESR_ACCESS_MASK) ? ARM_BREAKPOINT_STORE : ARM_BREAKPOINT_LOAD;
	rcu_read_lock();
	for (int i = 0; i < num_wp_slots; ++i) {
		struct perf_event *wp = slots[i];
		if (!wp)
			continue;
		// A watchpoint for the other kind of access is left out before distances are compared, so
		// it can't be chosen as the closest match either.
		if (!(access & counter_arch_bp(wp)->ctrl.type))
			continue;
		u64 val = read_wb_reg(AARCH64_DBG_REG_WVR, i);
		struct arch_hw_breakpoint_ctrl ctrl;
		decode_ctrl_reg((u32)read_wb_reg(AARCH64_DBG_REG_WCR, i), &ctrl);
		u64 dist = get_distance_from_watchpoint(addr, val, &ctrl);
		// The strict comparison keeps the lowest slot when two are equally near. An exact hit
		// brings min_dist to 0, which turns off the nearest-match fallback after the loop.
		if (dist < min_dist) {
			min_dist = dist;
			closest_match = i;
		}
		if (dist != 0)
			continue;
		step |= watchpoint_report(wp, addr, regs);
	}
	// An access of several bytes may report an address outside every watched range: the
	// nearest watchpoint is the one hit.
	if (min_dist > 0 && min_dist != ~0ULL)
		step |= watchpoint_report(slots[closest_match], addr, regs);
	rcu_read_unlock();
	if (!step)
		return 0;
	// The kernel may hit user watchpoints legitimately (user copies): those go off too.
	toggle_bp_registers(AARCH64_DBG_REG_WCR, DBG_ACTIVE_EL0, 0);
	step_over(regs, AARCH64_DBG_REG_WCR, true);
	return 0;
}

// Ends the step begun by step_over. Returns 0 when the step was started only for that purpose, and
// 1 when the exception still belongs to someone else, such as a debugger stepping the task.
int reinstall_suspended_bps(struct pt_regs *regs)
{
	struct debug_info *debug_info = &current->thread.debug;
	int handled_exception = 0, *kernel_step;
	kernel_step = this_cpu_ptr(&kernel_bp_step_state);
	if (user_mode(regs)) {
		// One step may cover both a breakpoint and a watchpoint, so the two banks are checked
		// separately and both can be armed again here.
		if (debug_info->bps_disabled) {
			debug_info->bps_disabled = 0;
			toggle_bp_registers(AARCH64_DBG_REG_BCR, DBG_ACTIVE_EL0, 1);
			handled_exception = 1;
		}
		if (debug_info->wps_disabled) {
			debug_info->wps_disabled = 0;
			toggle_bp_registers(AARCH64_DBG_REG_WCR, DBG_ACTIVE_EL0, 1);
			handled_exception = 1;
		}
		if (handled_exception) {
			if (debug_info->suspended_step) {
				// The user was stepping anyway: this step is theirs.
				debug_info->suspended_step = 0;
				handled_exception = 0;
			} else {
				user_disable_single_step(current);
			}
		}
	} else if (*kernel_step != ARM_KERNEL_STEP_NONE) {
		// The step state does not record which bank was turned off, so both kernel banks are
		// armed.
		toggle_bp_registers(AARCH64_DBG_REG_BCR, DBG_ACTIVE_EL1, 1);
		toggle_bp_registers(AARCH64_DBG_REG_WCR, DBG_ACTIVE_EL1, 1);
		// watchpoint_handler also turns user watchpoints off for a kernel-mode hit. They come back
		// here unless the current task has its own user step pending, which will arm them when it
		// completes.
		if (!debug_info->wps_disabled)
			toggle_bp_registers(AARCH64_DBG_REG_WCR, DBG_ACTIVE_EL0, 1);
		if (*kernel_step != ARM_KERNEL_STEP_SUSPEND) {
			kernel_disable_single_step();
			handled_exception = 1;
		}
		*kernel_step = ARM_KERNEL_STEP_NONE;
	}
	return !handled_exception;
}

namespace {
noinline void toggle_for_switch(const struct debug_info *current_debug_info,
					 const struct debug_info *next_debug_info)
{
	if (current_debug_info->bps_disabled != next_debug_info->bps_disabled)
		toggle_bp_registers(AARCH64_DBG_REG_BCR, DBG_ACTIVE_EL0, !next_debug_info->bps_disabled);
	if (current_debug_info->wps_disabled != next_debug_info->wps_disabled)
		toggle_bp_registers(AARCH64_DBG_REG_WCR, DBG_ACTIVE_EL0, !next_debug_info->wps_disabled);
}
} // namespace

// Must run while current is still the outgoing task, since the difference between the two tasks'
// flags decides what changes. If the outgoing task is in the middle of a step with breakpoints off
// and next is not, the user breakpoints are armed for next. Kernel-level slots are not touched.
void hw_breakpoint_thread_switch(struct task_struct *next)
{
	// Most switches change neither state: those return before any frame is made.
	const struct debug_info *current_debug_info = &current->thread.debug, *next_debug_info = &next->thread.debug;
	if (current_debug_info->bps_disabled != next_debug_info->bps_disabled ||
	    current_debug_info->wps_disabled != next_debug_info->wps_disabled)
		toggle_for_switch(current_debug_info, next_debug_info);
}

// A CPU coming up or back from a low-power state: the slots' events again, the rest clear.
int hw_breakpoint_reset(unsigned int)
{
	struct perf_event **slots = *this_cpu_ptr(&bp_slot_events);
	for (int i = 0; i < num_bp_slots; ++i) {
		if (slots[i]) {
			hw_breakpoint_control(slots[i], HW_BREAKPOINT_RESTORE);
		} else {
			write_wb_reg(AARCH64_DBG_REG_BCR, i, 0);
			write_wb_reg(AARCH64_DBG_REG_BVR, i, 0);
		}
	}
	slots = *this_cpu_ptr(&wp_slot_events);
	for (int i = 0; i < num_wp_slots; ++i) {
		if (slots[i]) {
			hw_breakpoint_control(slots[i], HW_BREAKPOINT_RESTORE);
		} else {
			write_wb_reg(AARCH64_DBG_REG_WCR, i, 0);
			write_wb_reg(AARCH64_DBG_REG_WVR, i, 0);
		}
	}
	return 0;
}

int arch_hw_breakpoint_init(void)
{
	u64 dfr0 = read_sanitised_ftr_reg(SYS_ID_AA64DFR0_EL1);
	// The ID register fields hold the count minus one, so a field of 5 means 6 slots and there is
	// at least one of each.
	num_bp_slots = (int)((dfr0 >> ID_AA64DFR0_BRPS_SHIFT) & 0xf) + 1;
	num_wp_slots = (int)((dfr0 >> ID_AA64DFR0_WRPS_SHIFT) & 0xf) + 1;
	pr_info("found %d breakpoint and %d watchpoint registers.\n", num_bp_slots, num_wp_slots);
	// The slot counts are already set by this point, because the handlers and the reset callback
	// loop up to them.
	hook_debug_fault_code(DBG_ESR_EVT_HWBP, breakpoint_handler, SIGTRAP, TRAP_HWBKPT, "hw-breakpoint handler");
	hook_debug_fault_code(DBG_ESR_EVT_HWWP, watchpoint_handler, SIGTRAP, TRAP_HWBKPT, "hw-watchpoint handler");
	int ret = cpuhp_setup_state(CPUHP_AP_PERF_ARM_HW_BREAKPOINT_STARTING, "perf/arm64/hw_breakpoint:starting",
				    hw_breakpoint_reset, nullptr);
	if (ret < 0)
		pr_err("failed to register CPU hotplug notifier: %d\n", ret);
	cpu_suspend_set_debug_restorer(hw_breakpoint_reset);
	return ret < 0 ? ret : 0;
}
arch_initcall(arch_hw_breakpoint_init);
