// What a tracer sees of an arm64 task: the register sets of the 64-bit view and of the two
// 32-bit views, the breakpoint slots a tracer fills through them, the 32-bit tracer's own
// requests, and the system-call stops at entry and exit.
#include "../include/asm/boot.h"
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/fpsimd.h>
#include <asm/hw_breakpoint.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/hw_breakpoint.h>
#include <ombri/mm_struct.h>
#include <ombri/ptrace.h>
#include <ombri/regset.h>
#include <uapi/ombri/elf.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/audit.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <trace/events/syscalls.h>

namespace {

// Gives a tracer, and the core dump writer, a task's registers as typed byte images. A request
// picks a table by the width of the caller and the target, finds the set by its note type, and
// builds a zeroed image of the current state. Reads copy from that image; writes lay the tracer's
// bytes over it and hand the whole to the set's writer. The 32-bit requests reuse the same
// getters, setters and breakpoint slots. The system-call hooks stop the task around each traced
// call, and what the tracer writes during the stop decides what runs afterwards.
constexpr size_t HWDEBUG_HEADER = 8, HWDEBUG_SLOT = 16;
// The two masks share no bit, so a 32-bit FPSCR can be split into FPSR and FPCR and joined again
// with a plain OR.
constexpr u64 VFP_FPSR_MASK = 0xf800009f, VFP_FPCR_MASK = 0x07f79f00;

bool task_is_compat(struct task_struct *t)
{
	return test_ti_thread_flag(&t->thread_info, TIF_32BIT);
}

// ---- Breakpoint slots of a tracee. ----

void ptrace_hbptriggered(struct perf_event *bp, struct perf_sample_data *, struct pt_regs *)
{
	struct arch_hw_breakpoint *bkpt = counter_arch_bp(bp);
	const char *desc = "Hardware breakpoint trap (ptrace)";
	if (is_compat_task()) {
		// The 32-bit tracer learns the slot from the error number, in the numbering of
		// its breakpoint-register requests.
		int si_errno = 0;
		struct debug_info *info = &current->thread.debug;
		// Slot i is reported as 2i + 1, the number of its address register: breakpoint slot 2
		// gives 5, watchpoint slot 0 gives -1. If no slot holds bp, the number stays 0.
		for (int i = 0; i < ARM_MAX_BRP; ++i)
			if (info->hbp_break[i] == bp)
				si_errno = (i << 1) + 1;
		for (int i = 0; i < ARM_MAX_WRP; ++i)
			if (info->hbp_watch[i] == bp)
				si_errno = -((i << 1) + 1);
		arm64_show_signal(SIGTRAP, desc);
		force_sig_ptrace_errno_trap(si_errno, bkpt->trigger);
		return;
	}
	arm64_force_sig_fault(SIGTRAP, TRAP_HWBKPT, bkpt->trigger, desc);
}

// Returns the address of the slot, not its content, so that a caller can fill an empty one. An
// index past the end gives null, which the readers turn into 0 and the writers into -EINVAL. Any
// note type other than NT_ARM_HW_BREAK selects the watchpoints.
struct perf_event **hbp_slot(unsigned int note_type, struct task_struct *tsk, unsigned long idx)
{
	if (idx >= ARM_MAX_BRP)
		return nullptr;
	return note_type == NT_ARM_HW_BREAK ? &tsk->thread.debug.hbp_break[idx] : &tsk->thread.debug.hbp_watch[idx];
}

// Writers come through here, so the first write to an empty slot registers an event for the tracee
// and later writes modify that same event. Failure is an ERR_PTR, never null, and leaves the slot
// empty, so a later write can try again.
struct perf_event *ptrace_hbp_get_initialised_bp(unsigned int note_type, struct task_struct *tsk, unsigned long idx)
{
	struct perf_event **slot = hbp_slot(note_type, tsk, idx);
	if (!slot)
		return static_cast<struct perf_event *>(ERR_PTR(-EINVAL));
	if (*slot)
		return *slot;
	struct perf_event_attr attr;
	ptrace_breakpoint_init(&attr);
	// A disabled breakpoint at a harmless address until the tracer writes it.
	attr.bp_addr = 0;
	attr.bp_len = HW_BREAKPOINT_LEN_4;
	// The type must fit the slot from the start: execute for a breakpoint, read/write for a
	// watchpoint.
	attr.bp_type = note_type == NT_ARM_HW_BREAK ? HW_BREAKPOINT_X : HW_BREAKPOINT_RW;
	attr.disabled = 1;
	struct perf_event *bp = register_user_hw_breakpoint(&attr, ptrace_hbptriggered, nullptr, tsk);
	if (IS_ERR(bp))
		return bp;
	*slot = bp;
	return bp;
}

// Turns a decoded control word into event attributes. A disabled control returns before its length
// and type are looked at, so a tracer can switch a slot off with a control of 0; the old length
// and type then stay in attr.
int ptrace_hbp_fill_attr_ctrl(unsigned int note_type, struct arch_hw_breakpoint_ctrl ctrl, struct perf_event_attr *attr)
{
	attr->disabled = !ctrl.enabled;
	if (attr->disabled)
		return 0;
	int len, type;
	int err = arch_bp_generic_fields(ctrl, &len, &type);
	if (err)
		return err;
	// The slot's kind and the requested type must agree: a breakpoint slot takes execute only, a
	// watchpoint slot takes read, write or both but never execute.
	if (note_type == NT_ARM_HW_BREAK) {
		if (type != HW_BREAKPOINT_X)
			return -EINVAL;
	} else if (!(type & HW_BREAKPOINT_RW) || (type & HW_BREAKPOINT_X)) {
		return -EINVAL;
	}
	attr->bp_len = (u64)len;
	attr->bp_type = (u32)type;
	// ctrl.len is a mask of the bytes to watch, and the event starts at the lowest one set: for
	// 0b00001100, ffs gives 3, so 2 is added to the address. The sum builds on the address already
	// in attr, which is why a slot's address has to be written before its control.
	attr->bp_addr += (u64)(__builtin_ffs(ctrl.len) - 1);
	return 0;
}

u32 ptrace_hbp_get_ctrl(unsigned int note_type, struct task_struct *tsk, unsigned long idx)
{
	struct perf_event **slot = hbp_slot(note_type, tsk, idx);
	if (!slot || !*slot)
		return 0;
	struct arch_hw_breakpoint_ctrl ctrl = counter_arch_bp(*slot)->ctrl;
	// The enable bit is taken from the event's attributes rather than from the stored control. An
	// empty slot has already returned 0 above, so reading does not register anything.
	ctrl.enabled = !(*slot)->attr.disabled;
	return encode_ctrl_reg(ctrl);
}

u64 ptrace_hbp_get_addr(unsigned int note_type, struct task_struct *tsk, unsigned long idx)
{
	struct perf_event **slot = hbp_slot(note_type, tsk, idx);
	return slot && *slot ? (*slot)->attr.bp_addr : 0;
}

int ptrace_hbp_set_ctrl(unsigned int note_type, struct task_struct *tsk, unsigned long idx, u32 uctrl)
{
	struct perf_event *bp = ptrace_hbp_get_initialised_bp(note_type, tsk, idx);
	if (IS_ERR(bp))
		return (int)PTR_ERR(bp);
	// The changes are made on a copy of the attributes, so a control that is refused leaves the
	// registered event as it was.
	struct perf_event_attr attr = bp->attr;
	struct arch_hw_breakpoint_ctrl ctrl;
	decode_ctrl_reg(uctrl, &ctrl);
	int err = ptrace_hbp_fill_attr_ctrl(note_type, ctrl, &attr);
	if (err)
		return err;
	return modify_user_hw_breakpoint(bp, &attr);
}

int ptrace_hbp_set_addr(unsigned int note_type, struct task_struct *tsk, unsigned long idx, u64 addr)
{
	struct perf_event *bp = ptrace_hbp_get_initialised_bp(note_type, tsk, idx);
	if (IS_ERR(bp))
		return (int)PTR_ERR(bp);
	struct perf_event_attr attr = bp->attr;
	attr.bp_addr = addr;
	return modify_user_hw_breakpoint(bp, &attr);
}

// ---- Register sets. ----

struct regset {
	// type is the note type a tracer asks for. n times size is the largest image in bytes, and the
	// exact one where get_size is null: 34 * 8 = 272 for the 64-bit general registers.
	unsigned int type;
	unsigned int n, size;
	void (*get)(struct task_struct *t, void *buf);
	// buf holds the whole set (the tracer's bytes over the current ones); len is how many
	// bytes the tracer gave. None: the set is read-only.
	int (*set)(struct task_struct *t, const void *buf, size_t len);
	// A set the system may lack (-EINVAL then), and one whose size is the task's.
	bool (*available)(void);
	size_t (*get_size)(struct task_struct *t);
};

void gpr_get(struct task_struct *t, void *buf)
{
	memcpy(buf, &task_pt_regs(t)->user_regs, sizeof(struct user_pt_regs));
}

int gpr_set(struct task_struct *t, const void *buf, size_t)
{
	// valid_user_regs may change the state it checks, so it works on a local copy; the task's
	// frame is written only once the copy has passed. Only user_regs is replaced: the saved call
	// number and orig_x0 keep their values.
	struct user_pt_regs newregs;
	memcpy(&newregs, buf, sizeof(newregs));
	if (!valid_user_regs(&newregs, t))
		return -EINVAL;
	task_pt_regs(t)->user_regs = newregs;
	return 0;
}

// Brings the FP/SIMD record up to date before it is read. A running task may hold newer values in
// the CPU's registers, and an SVE task keeps its V registers inside the Z registers, so both are
// folded in, in that order.
void fpsimd_state_of(struct task_struct *t)
{
	if (t == current)
		fpsimd_preserve_current_state();
	if (test_ti_thread_flag(&t->thread_info, TIF_SVE))
		sve_sync_to_fpsimd(t);
}

// An SVE task runs from its Z registers: the V registers written go into their low halves,
// or the write would be lost at the next load.
void fpsimd_state_written(struct task_struct *t)
{
	sve_sync_from_fpsimd_zeropad(t);
	// Drops the link between the task and any register contents a CPU still holds for it, so that
	// the next return to user space loads the record just written.
	fpsimd_flush_task_state(t);
}

void fpr_get(struct task_struct *t, void *buf)
{
	fpsimd_state_of(t);
	memcpy(buf, &t->thread.uw.fpsimd_state, sizeof(struct user_fpsimd_state));
}

int fpr_set(struct task_struct *t, const void *buf, size_t)
{
	memcpy(&t->thread.uw.fpsimd_state, buf, sizeof(struct user_fpsimd_state));
	fpsimd_state_written(t);
	return 0;
}

// A tracee is stopped: its TLS value is in its record, not in the register.
void tls_get(struct task_struct *t, void *buf)
{
	u64 tls = t->thread.uw.tp_value;
	memcpy(buf, &tls, 8);
}

int tls_set(struct task_struct *t, const void *buf, size_t)
{
	memcpy(&t->thread.uw.tp_value, buf, 8);
	return 0;
}

void syscall_get(struct task_struct *t, void *buf)
{
	s32 nr = task_pt_regs(t)->syscallno;
	memcpy(buf, &nr, 4);
}

int syscall_set(struct task_struct *t, const void *buf, size_t)
{
	// During an entry stop this replaces the call itself, since syscall_trace_enter reads
	// syscallno again after the tracer has run.
	memcpy(&task_pt_regs(t)->syscallno, buf, 4);
	return 0;
}

template <unsigned int NOTE> void hw_get(struct task_struct *t, void *buf)
{
	struct user_hwdebug_state *state = static_cast<struct user_hwdebug_state *>(buf);
	int slots = hw_breakpoint_slots(NOTE == NT_ARM_HW_BREAK ? TYPE_INST : TYPE_DATA);
	// The debug architecture sits in bits 8 and up, the number of slots the CPU has below it:
	// architecture 6 with 4 slots reads 0x604. The loop still fills the image's full set of slots;
	// empty ones read as zero.
	state->dbg_info = ((u32)debug_monitors_arch() << 8) | (u32)slots;
	state->pad = 0;
	for (unsigned long i = 0; i < ARM_MAX_BRP; i++) {
		state->dbg_regs[i].addr = ptrace_hbp_get_addr(NOTE, t, i);
		state->dbg_regs[i].ctrl = ptrace_hbp_get_ctrl(NOTE, t, i);
		state->dbg_regs[i].pad = 0;
	}
}

// Only the slots the tracer's bytes reach are written.
template <unsigned int NOTE> int hw_set(struct task_struct *t, const void *buf, size_t len)
{
	const struct user_hwdebug_state *state = static_cast<const struct user_hwdebug_state *>(buf);
	// A slot counts as reached once its address and control are there; its last 4 bytes of padding
	// may be missing. Slot 0 therefore needs 8 + 16 - 4 = 20 bytes and slot 1 needs 36, so a write
	// of 24 bytes changes slot 0 alone.
	for (unsigned long i = 0; i < ARM_MAX_BRP && len >= HWDEBUG_HEADER + (i + 1) * HWDEBUG_SLOT - 4; i++) {
		// Address before control, because the control adds its byte offset to the stored address.
		// A failure ends the loop, and the slots written before it keep their new values.
		int ret = ptrace_hbp_set_addr(NOTE, t, i, state->dbg_regs[i].addr);
		if (!ret)
			ret = ptrace_hbp_set_ctrl(NOTE, t, i, state->dbg_regs[i].ctrl);
		if (ret)
			return ret;
	}
	return 0;
}

// The 32-bit general registers: r0 to r14, pc, cpsr (DIT moved to its 32-bit place) and
// the call's first argument as it entered.
constexpr u64 PSR_AA32_DIT_BIT = 1UL << 21;

// Bit 21 means DIT in the 32-bit layout but single-step in the 64-bit one. It is cleared when DIT
// is off, so that a pending step does not show up as DIT in the tracer's cpsr.
u32 compat_cpsr_of(u64 pstate)
{
	u64 cpsr = pstate;
	if (pstate & PSR_DIT_BIT)
		cpsr = (cpsr & ~(u64)PSR_DIT_BIT) | PSR_AA32_DIT_BIT;
	else
		cpsr &= ~PSR_AA32_DIT_BIT;
	return (u32)cpsr;
}

// The reverse of compat_cpsr_of. Bit 21 is removed as DIT moves to its 64-bit place, so a tracer's
// cpsr cannot set the step bit through it.
u64 pstate_of_compat_cpsr(u32 cpsr)
{
	u64 pstate = cpsr;
	if (cpsr & PSR_AA32_DIT_BIT)
		pstate = (pstate & ~PSR_AA32_DIT_BIT) | PSR_DIT_BIT;
	return pstate;
}

// Maps a word of the 32-bit frame to the saved 64-bit frame. Callers keep i below 18; whatever is
// not 0 to 16 reads as orig_x0.
u32 compat_gpr_unit(struct task_struct *t, unsigned int i)
{
	struct pt_regs *regs = task_pt_regs(t);
	if (i < 15)
		return (u32)regs->regs[i];
	if (i == 15)
		return (u32)regs->pc;
	if (i == 16)
		return compat_cpsr_of(regs->pstate);
	return (u32)regs->orig_x0;
}

void compat_gpr_get(struct task_struct *t, void *buf)
{
	u32 *out = static_cast<u32 *>(buf);
	for (unsigned int i = 0; i < 18; i++)
		out[i] = compat_gpr_unit(t, i);
}

int compat_gpr_set(struct task_struct *t, const void *buf, size_t)
{
	const u32 *in = static_cast<const u32 *>(buf);
	// Starts from the whole current frame, so the fields a 32-bit tracer cannot see survive. The
	// words are zero-extended, and nothing reaches the task unless the check passes.
	struct pt_regs newregs = *task_pt_regs(t);
	for (unsigned int i = 0; i < 15; i++)
		newregs.regs[i] = in[i];
	newregs.pc = in[15];
	newregs.pstate = pstate_of_compat_cpsr(in[16]);
	newregs.orig_x0 = in[17];
	if (!valid_user_regs(&newregs.user_regs, t))
		return -EINVAL;
	*task_pt_regs(t) = newregs;
	return 0;
}

void compat_vfp_get(struct task_struct *t, void *buf)
{
	fpsimd_state_of(t);
	struct user_fpsimd_state *uregs = &t->thread.uw.fpsimd_state;
	// d0 to d31 are the low halves of v0 to v15.
	memcpy(buf, uregs->vregs, 256);
	u32 fpscr = (u32)((uregs->fpsr & VFP_FPSR_MASK) | (uregs->fpcr & VFP_FPCR_MASK));
	memcpy(static_cast<u8 *>(buf) + 256, &fpscr, 4);
}

int compat_vfp_set(struct task_struct *t, const void *buf, size_t)
{
	struct user_fpsimd_state *uregs = &t->thread.uw.fpsimd_state;
	// Only half of the vector registers are overwritten below, so a running task's live values
	// must be saved first or the other half would be stale.
	if (t == current)
		fpsimd_preserve_current_state();
	memcpy(uregs->vregs, buf, 256);
	u32 fpscr;
	memcpy(&fpscr, static_cast<const u8 *>(buf) + 256, 4);
	// Bits outside the two masks are dropped, so the task's FPSR and FPCR bits that FPSCR has no
	// place for become 0.
	uregs->fpsr = (u32)(fpscr & VFP_FPSR_MASK);
	uregs->fpcr = (u32)(fpscr & VFP_FPCR_MASK);
	fpsimd_state_written(t);
	return 0;
}

void compat_tls_get(struct task_struct *t, void *buf)
{
	u32 tls = (u32)t->thread.uw.tp_value;
	memcpy(buf, &tls, 4);
}

int compat_tls_set(struct task_struct *t, const void *buf, size_t)
{
	u32 tls;
	memcpy(&tls, buf, 4);
	t->thread.uw.tp_value = tls;
	return 0;
}

// ---- SVE: the header, then the FP/SIMD view or the whole SVE state. ----

bool sve_available(void) { return system_supports_sve(); }

size_t sve_regs_size(unsigned int vl) { return sve_state_size_vl(vl); }

// The image's length depends on the view in flags: the SVE view grows with the vector length,
// while the FP/SIMD view has one size for every length.
size_t sve_pt_size(unsigned int vl, u16 flags)
{
	if ((flags & SVE_PT_REGS_MASK) == SVE_PT_REGS_SVE)
		return SVE_PT_REGS_OFFSET + SVE_PT_SVE_SIZE(sve_regs_size(vl));
	return SVE_PT_REGS_OFFSET + SVE_PT_FPSIMD_SIZE;
}

// TIF_SVE decides which view a read returns, so the same task can give images of different layout
// and size at different times.
u16 sve_pt_flags(struct task_struct *t)
{
	u16 flags = test_ti_thread_flag(&t->thread_info, TIF_SVE) ? SVE_PT_REGS_SVE : SVE_PT_REGS_FPSIMD;
	if (test_ti_thread_flag(&t->thread_info, TIF_SVE_VL_INHERIT))
		flags |= SVE_PT_VL_INHERIT;
	return flags;
}

size_t sve_get_size(struct task_struct *t) { return sve_pt_size(task_get_sve_vl(t), sve_pt_flags(t)); }

// buf must hold sve_get_size(t) bytes and be zeroed beforehand, as gaps between the header, the
// registers and the two status words are not written here.
void sve_get(struct task_struct *t, void *buf)
{
	u8 *out = static_cast<u8 *>(buf);
	unsigned int vl = task_get_sve_vl(t);
	struct user_sve_header h = {};
	h.flags = sve_pt_flags(t);
	h.vl = (u16)vl;
	h.max_vl = (u16)sve_max_vl;
	h.size = (u32)sve_pt_size(vl, h.flags);
	// max_size is computed for the SVE view at the longest vector length, so a tracer can size one
	// buffer that fits whichever view it meets.
	h.max_size = (u32)sve_pt_size(sve_max_vl, SVE_PT_REGS_SVE);
	memcpy(out, &h, sizeof(h));
	if ((h.flags & SVE_PT_REGS_MASK) == SVE_PT_REGS_FPSIMD) {
		fpsimd_state_of(t);
		memcpy(out + SVE_PT_REGS_OFFSET, &t->thread.uw.fpsimd_state, SVE_PT_FPSIMD_SIZE);
		return;
	}
	if (t == current)
		fpsimd_preserve_current_state();
	size_t regs = sve_regs_size(vl);
	memcpy(out + SVE_PT_REGS_OFFSET, t->thread.sve_state, regs);
	memcpy(out + SVE_PT_SVE_FPSR_OFFSET(regs), &t->thread.uw.fpsimd_state.fpsr, 4);
	memcpy(out + SVE_PT_SVE_FPCR_OFFSET(regs), &t->thread.uw.fpsimd_state.fpcr, 4);
}

// The tracer's bytes at [from, from + n) of the set, as far as it gave them, go to dst.
void copy_given(void *dst, const u8 *buf, size_t len, size_t from, size_t n)
{
	// A field may be cut short: with n = 4 and len = from + 2, two bytes are copied and the rest
	// of dst keeps its value. At len <= from nothing is copied, and the test also keeps the
	// subtraction from wrapping.
	if (len > from)
		memcpy(dst, buf + from, len - from < n ? len - from : n);
}

// Whether the request would set the header's length as it stands: a length the CPUs round
// to another is refused before anything of the task changes.
bool sve_length_taken_as_is(unsigned int vl)
{
	if (vl > SVE_VL_MAX || !sve_vl_valid(vl))
		return false;
	// The length must come back from the lookup unchanged. If the CPUs offer 16, 32 and 64 bytes,
	// 48 is mapped to another length and refused. One above SVE_VL_ARCH_MAX is looked up at that
	// cap and so cannot match.
	return find_supported_vector_length(vl < SVE_VL_ARCH_MAX ? vl : SVE_VL_ARCH_MAX) == vl;
}

// The length first, as the process-control request would set it; the registers only when it
// took effect unchanged. What the tracer did not give keeps the task's current values.
int sve_set(struct task_struct *t, const void *buf, size_t len)
{
	const u8 *in = static_cast<const u8 *>(buf);
	struct user_sve_header h;
	// ptrace_regset_set has laid the tracer's bytes over the current image, so a header given only
	// in part is completed with the task's current values.
	memcpy(&h, in, sizeof(h));
	bool onexec = h.flags & SVE_PT_VL_ONEXEC;
	// A length meant for the next exec skips these checks, since neither the present length nor
	// the registers are touched for it.
	if (!onexec && (!sve_length_taken_as_is(h.vl) ||
			((h.flags & SVE_PT_REGS_MASK) == SVE_PT_REGS_SVE && h.size > sve_pt_size(h.vl, SVE_PT_REGS_SVE))))
		return -EINVAL;
	// The header's length flags are the process-control flags moved down by 16 bits, hence the
	// shift. The view bits are masked out first, as they have no meaning in that request.
	int ret = sve_set_vector_length(t, h.vl, (unsigned long)(h.flags & ~SVE_PT_REGS_MASK) << 16);
	if (ret)
		return ret;
	if (onexec)
		return 0;
	unsigned int vl = task_get_sve_vl(t);
	if (t == current)
		fpsimd_preserve_current_state();
	if ((h.flags & SVE_PT_REGS_MASK) == SVE_PT_REGS_FPSIMD) {
		// The V registers must be taken out of the SVE state before TIF_SVE is cleared; from then
		// on the FP/SIMD record is the one that counts. Doing it before the copy lets a short
		// write keep the remaining registers.
		sve_sync_to_fpsimd(t);
		clear_ti_thread_flag(&t->thread_info, TIF_SVE);
		copy_given(&t->thread.uw.fpsimd_state, in, len, SVE_PT_REGS_OFFSET, SVE_PT_FPSIMD_SIZE);
		fpsimd_flush_task_state(t);
		return 0;
	}
	size_t regs = sve_regs_size(vl);
	// A task without live SVE state gets storage here, filled from its V registers, so that bytes
	// the tracer leaves out have current values beneath them. A failed allocation returns with the
	// new vector length already in place.
	if (!test_ti_thread_flag(&t->thread_info, TIF_SVE)) {
		ret = sve_alloc(t);
		if (ret)
			return ret;
		fpsimd_sync_to_sve(t);
	}
	// Only bytes below len may be taken from in. Those past it come from the image read earlier,
	// which was laid out for the old vector length or the other view, and would land in the wrong
	// registers.
	copy_given(t->thread.sve_state, in, len, SVE_PT_REGS_OFFSET, regs);
	copy_given(&t->thread.uw.fpsimd_state.fpsr, in, len, SVE_PT_SVE_FPSR_OFFSET(regs), 4);
	copy_given(&t->thread.uw.fpsimd_state.fpcr, in, len, SVE_PT_SVE_FPCR_OFFSET(regs), 4);
	set_ti_thread_flag(&t->thread_info, TIF_SVE);
	fpsimd_flush_task_state(t);
	return 0;
}

// ---- Pointer authentication: which address bits carry the codes. ----

bool pac_available(void) { return system_supports_address_auth(); }

void pac_mask_get(struct task_struct *, void *buf)
{
	// Bits 54 down to the first one above the virtual address.
	u64 mask = ((1ULL << 55) - 1) & ~((1ULL << VA_BITS) - 1);
	// Data and instruction pointers get the same mask. With VA_BITS of 39 it covers bits 39 to 54,
	// 0x007fff8000000000; bit 55 is left out because it selects the upper or lower address range.
	struct user_pac_mask m = {mask, mask};
	memcpy(buf, &m, sizeof(m));
}

// The order is type, n, size, get, set, then the optional available and get_size. A null set makes
// writes fail with -EINVAL. For SVE, n * size is only the upper bound, and sve_get_size gives the
// present length.
constexpr struct regset aarch64_regsets[] = {
	{NT_PRSTATUS, 34, 8, gpr_get, gpr_set},
	{NT_PRFPREG, 132, 4, fpr_get, fpr_set},
	{NT_ARM_TLS, 1, 8, tls_get, tls_set},
	{NT_ARM_HW_BREAK, 66, 4, hw_get<NT_ARM_HW_BREAK>, hw_set<NT_ARM_HW_BREAK>},
	{NT_ARM_HW_WATCH, 66, 4, hw_get<NT_ARM_HW_WATCH>, hw_set<NT_ARM_HW_WATCH>},
	{NT_ARM_SYSTEM_CALL, 1, 4, syscall_get, syscall_set},
	{NT_ARM_SVE, 17474, 16, sve_get, sve_set, sve_available, sve_get_size},
	{NT_ARM_PAC_MASK, 2, 8, pac_mask_get, nullptr, pac_available},
};

// What a 64-bit tracer sees of a 32-bit task.
constexpr struct regset aarch32_ptrace_regsets[] = {
	{NT_PRSTATUS, 18, 4, compat_gpr_get, compat_gpr_set},
	{NT_ARM_VFP, 65, 4, compat_vfp_get, compat_vfp_set},
	{NT_ARM_TLS, 1, 4, compat_tls_get, compat_tls_set},
	{NT_ARM_HW_BREAK, 66, 4, hw_get<NT_ARM_HW_BREAK>, hw_set<NT_ARM_HW_BREAK>},
	{NT_ARM_HW_WATCH, 66, 4, hw_get<NT_ARM_HW_WATCH>, hw_set<NT_ARM_HW_WATCH>},
	{NT_ARM_SYSTEM_CALL, 1, 4, syscall_get, syscall_set},
};

// A 32-bit tracer (and a 32-bit core dump) sees the general and VFP sets.
constexpr struct regset aarch32_regsets[] = {
	{NT_PRSTATUS, 18, 4, compat_gpr_get, compat_gpr_set},
	{NT_ARM_VFP, 65, 4, compat_vfp_get, compat_vfp_set},
};

template <size_t N> const struct regset *find_in(const struct regset (&sets)[N], unsigned int type)
{
	for (const struct regset &r : sets)
		if (r.type == type)
			return &r;
	return nullptr;
}

// The caller's width is tested first, then the target's: a 32-bit tracer gets the short table
// whatever it traces, and a 64-bit one gets a table to match its target.
const struct regset *find_regset(struct task_struct *target, unsigned int type)
{
	if (is_compat_task())
		return find_in(aarch32_regsets, type);
	if (task_is_compat(target))
		return find_in(aarch32_ptrace_regsets, type);
	return find_in(aarch64_regsets, type);
}

// ---- The view a core dump writes. ----

template <void (*Get)(struct task_struct *, void *)>
int view_get(struct task_struct *target, const struct user_regset *, void *buf)
{
	Get(target, buf);
	return 0;
}

// Returning 0 tells the dump writer that the set has nothing to write on this system; otherwise
// the result is the full register count.
template <bool (*Available)(void)> int view_active(struct task_struct *, const struct user_regset *regset)
{
	return Available() ? (int)regset->n : 0;
}

unsigned int view_sve_size(struct task_struct *target, const struct user_regset *)
{
	return (unsigned int)sve_get_size(target);
}

// Type, count and size repeat the rows of aarch64_regsets and have to be changed together with
// them. The rows carry no setter, because a dump only reads.
constexpr struct user_regset aarch64_view_sets[] = {
	{NT_PRSTATUS, 34, 8, 8, view_get<gpr_get>, nullptr, nullptr, nullptr},
	{NT_PRFPREG, 132, 4, 16, view_get<fpr_get>, nullptr, nullptr, nullptr},
	{NT_ARM_TLS, 1, 8, 8, view_get<tls_get>, nullptr, nullptr, nullptr},
	{NT_ARM_HW_BREAK, 66, 4, 4, view_get<hw_get<NT_ARM_HW_BREAK>>, nullptr, nullptr, nullptr},
	{NT_ARM_HW_WATCH, 66, 4, 4, view_get<hw_get<NT_ARM_HW_WATCH>>, nullptr, nullptr, nullptr},
	{NT_ARM_SYSTEM_CALL, 1, 4, 4, view_get<syscall_get>, nullptr, nullptr, nullptr},
	{NT_ARM_SVE, 17474, 16, 16, view_get<sve_get>, view_active<sve_available>, view_sve_size, nullptr},
	{NT_ARM_PAC_MASK, 2, 8, 8, view_get<pac_mask_get>, view_active<pac_available>, nullptr, nullptr},
};

constexpr struct user_regset aarch32_view_sets[] = {
	{NT_PRSTATUS, 18, 4, 4, view_get<compat_gpr_get>, nullptr, nullptr, nullptr},
	{NT_ARM_VFP, 65, 4, 4, view_get<compat_vfp_get>, nullptr, nullptr, nullptr},
};

// The EABI version our 32-bit loader insists on.
constexpr u32 EF_ARM_EABI_VER5 = 0x05000000;

// The set counts are written as literals here, and the assertion below stops the build if a table
// grows without them.
constinit const struct user_regset_view aarch64_view = {"aarch64", aarch64_view_sets, 8, EM_AARCH64, 0};
constinit const struct user_regset_view aarch32_view = {"aarch32", aarch32_view_sets, 2, EM_ARM, EF_ARM_EABI_VER5};
static_assert(sizeof(aarch64_view_sets) / sizeof(aarch64_view_sets[0]) == 8 &&
		      sizeof(aarch32_view_sets) / sizeof(aarch32_view_sets[0]) == 2,
	      "the views count their sets");

// ---- The 32-bit tracer's requests. ----

constexpr unsigned long COMPAT_USER_SZ = 296;

// Offsets below 72 select one of the 18 frame words: 60 is word 15, the pc. The rest of the area
// up to COMPAT_USER_SZ reads as 0. Three offsets beyond it return the program's code and data
// addresses, or 0 for a task without an mm.
int compat_peek_usr(struct task_struct *tsk, u32 off, u32 __user *ret)
{
	if (off & 3)
		return -EIO;
	u32 tmp;
	struct mm_struct *mm = tsk->mm;
	if (off == 0x10000)
		tmp = mm ? (u32)mm->start_code : 0;
	else if (off == 0x10004)
		tmp = mm ? (u32)mm->start_data : 0;
	else if (off == 0x10008)
		tmp = mm ? (u32)mm->end_code : 0;
	else if (off < 72)
		tmp = compat_gpr_unit(tsk, off >> 2);
	else if (off >= COMPAT_USER_SZ)
		return -EIO;
	else
		tmp = 0;
	return put_user(tmp, ret);
}

int compat_poke_usr(struct task_struct *tsk, u32 off, u32 val)
{
	if (off & 3 || off >= COMPAT_USER_SZ)
		return -EIO;
	// Writes to the part of the area that has no registers succeed without effect, matching the
	// zeros compat_peek_usr returns there. The three special offsets lie beyond COMPAT_USER_SZ and
	// were refused above, so they are read-only.
	if (off >= 72)
		return 0;
	u32 regs[18];
	// One word is changed by rewriting all 18, so that a poke of the cpsr passes the same check as
	// a full register write.
	compat_gpr_get(tsk, regs);
	regs[off >> 2] = val;
	return compat_gpr_set(tsk, regs, sizeof(regs));
}

// Number 0: the resource word; odd numbers the address of slot (|n| - 1) / 2, even ones
// its control; breakpoints positive, watchpoints negative.
u32 compat_resource_info(void)
{
	u8 num_brps = (u8)hw_breakpoint_slots(TYPE_INST), num_wrps = (u8)hw_breakpoint_slots(TYPE_DATA);
	u32 reg = debug_monitors_arch();
	reg <<= 8;
	reg |= 8; // watchpoints may watch 8 bytes
	reg <<= 8;
	reg |= num_wrps;
	reg <<= 8;
	reg |= num_brps;
	// From the top byte down: debug architecture, watch length, watchpoints, breakpoints.
	// Architecture 6 with 4 watchpoints and 6 breakpoints gives 0x06080406.
	return reg;
}

long compat_ptrace_gethbpregs(struct task_struct *tsk, s32 num, u32 __user *data)
{
	u32 kdata;
	if (num == 0) {
		kdata = compat_resource_info();
	} else if (num > 32 || num < -32) {
		return -EINVAL;
	} else {
		unsigned int note = num < 0 ? NT_ARM_HW_WATCH : NT_ARM_HW_BREAK;
		// Number 5 is breakpoint slot 2's address and 6 its control; -3 is watchpoint slot 1's
		// address. The range check comes first, so negating num cannot overflow and 32 gives the
		// last index, 15.
		unsigned long idx = (unsigned long)((num < 0 ? -num : num) - 1) >> 1;
		if (num & 1)
			kdata = (u32)ptrace_hbp_get_addr(note, tsk, idx);
		else
			kdata = ptrace_hbp_get_ctrl(note, tsk, idx);
	}
	return put_user(kdata, data);
}

long compat_ptrace_sethbpregs(struct task_struct *tsk, s32 num, u32 __user *data)
{
	u32 kdata;
	// The resource word cannot be changed: writing it reports success and does not even read the
	// tracer's data.
	if (num == 0)
		return 0;
	if (num > 32 || num < -32)
		return -EINVAL;
	if (get_user(kdata, data))
		return -EFAULT;
	unsigned int note = num < 0 ? NT_ARM_HW_WATCH : NT_ARM_HW_BREAK;
	unsigned long idx = (unsigned long)((num < 0 ? -num : num) - 1) >> 1;
	if (num & 1)
		return ptrace_hbp_set_addr(note, tsk, idx, kdata);
	return ptrace_hbp_set_ctrl(note, tsk, idx, kdata);
}

// ---- System-call stops. ----

enum ptrace_syscall_dir { PTRACE_SYSCALL_ENTER = 0, PTRACE_SYSCALL_EXIT };

// True when a fatal signal came during the stop.
bool ptrace_report_syscall(unsigned long message)
{
	if (!current->ptrace)
		return false;
	current->ptrace_message = message;
	// The task sleeps here until the tracer lets it go on. Bit 0x80 is added only if the tracer
	// asked for it, to tell a system-call stop from an ordinary SIGTRAP.
	ptrace_notify(SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
	// The tracer's code is a signal for the tracee.
	if (current->exit_code) {
		send_sig(current->exit_code, current, 1);
		current->exit_code = 0;
	}
	current->ptrace_message = 0;
	return fatal_signal_pending(current);
}

void report_syscall(struct pt_regs *regs, enum ptrace_syscall_dir dir)
{
	// x7 (r12 for 32-bit tasks) tells the tracer entry from exit for the stop's length.
	int regno = is_compat_task() ? 12 : 7;
	u64 saved_reg = regs->regs[regno];
	regs->regs[regno] = dir;
	if (dir == PTRACE_SYSCALL_ENTER) {
		// A task that is being killed must not start the call, so its number is replaced before
		// syscall_trace_enter reads it back.
		if (ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_ENTRY))
			regs->syscallno = NO_SYSCALL;
		// The marker exists only during the stop. Whatever the tracer wrote to this register
		// meanwhile is overwritten by the saved value.
		regs->regs[regno] = saved_reg;
	} else if (!test_thread_flag(TIF_SINGLESTEP)) {
		ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_EXIT);
		regs->regs[regno] = saved_reg;
	} else {
		// Restored before the signal is raised, so that the trap shows the task's own register
		// value and not the marker.
		regs->regs[regno] = saved_reg;
		// The step over the call is reported as a trap of its own: the tracer may have
		// rewound the state.
		kernel_siginfo_t info = {};
		info.si_signo = SIGTRAP;
		info.si_code = SI_USER;
		force_sig_info(&info);
	}
}

} // namespace

int syscall_trace_enter(struct pt_regs *regs)
{
	// One snapshot of the flags serves the whole entry, so a flag changed during the tracer's stop
	// does not alter which steps run. The call number, by contrast, is read from regs at every
	// step and follows the tracer's changes.
	unsigned long flags = READ_ONCE(current->thread_info.flags);
	if (flags & ((1UL << TIF_SYSCALL_EMU) | (1UL << TIF_SYSCALL_TRACE))) {
		report_syscall(regs, PTRACE_SYSCALL_ENTER);
		// Under emulation the tracer carries out the call itself, so the kernel skips it, along
		// with the filter, tracepoint and audit steps.
		if (flags & (1UL << TIF_SYSCALL_EMU))
			return NO_SYSCALL;
	}
	// After the tracer's report, so that a call it changed is the one judged.
	if ((flags & (1UL << TIF_SECCOMP)) && __secure_computing(nullptr) == -1)
		return NO_SYSCALL;
	if (flags & (1UL << TIF_SYSCALL_TRACEPOINT))
		trace_sys_enter(regs, regs->syscallno);
	if (flags & (1UL << TIF_SYSCALL_AUDIT))
		audit_syscall_entry(regs->syscallno, regs->orig_x0, regs->regs[1], regs->regs[2], regs->regs[3]);
	return regs->syscallno;
}

void syscall_trace_exit(struct pt_regs *regs)
{
	unsigned long flags = READ_ONCE(current->thread_info.flags);
	// Audit and the tracepoint run before the tracer's stop, so they record the kernel's own
	// result, not one the tracer puts in its place.
	if (flags & (1UL << TIF_SYSCALL_AUDIT))
		audit_syscall_exit(regs);
	// A 32-bit task's result is the low word, sign-extended.
	if (flags & (1UL << TIF_SYSCALL_TRACEPOINT))
		trace_sys_exit(regs, is_compat_task() ? (long)(s32)regs->regs[0] : (long)regs->regs[0]);
	// A single-stepped task is reported even when its calls are not traced, so that a step over
	// the call instruction ends in a trap.
	if (flags & ((1UL << TIF_SYSCALL_TRACE) | _TIF_SINGLESTEP))
		report_syscall(regs, PTRACE_SYSCALL_EXIT);
}

void ptrace_disable(struct task_struct *child)
{
	user_disable_single_step(child);
}

namespace {

// An unknown set and one this system lacks both give null, which the callers return as -EINVAL.
const struct regset *usable_regset(struct task_struct *child, unsigned int type)
{
	const struct regset *r = find_regset(child, type);
	return r && (!r->available || r->available()) ? r : nullptr;
}

size_t regset_size_now(const struct regset *r, struct task_struct *child)
{
	return r->get_size ? r->get_size(child) : (size_t)r->n * r->size;
}

// The set as it is now, in a zeroed buffer of at least min_size bytes.
u8 *regset_image(const struct regset *r, struct task_struct *child, size_t min_size, size_t *size)
{
	size_t now = regset_size_now(r, child);
	*size = now > min_size ? now : min_size;
	// Zeroing keeps old kernel memory out of the bytes a getter skips. The caller frees the image
	// with kvfree.
	u8 *image = static_cast<u8 *>(kvzalloc(*size, GFP_KERNEL));
	if (image)
		r->get(child, image);
	return image;
}

} // namespace

long ptrace_regset_size(struct task_struct *child, unsigned int type, bool write)
{
	const struct regset *r = usable_regset(child, type);
	if (!r)
		return -EINVAL;
	// A write may use the set's upper bound, since it can bring a longer vector length than the
	// present one; a read is bounded by the present size.
	return write ? (long)r->n * r->size : (long)regset_size_now(r, child);
}

int ptrace_regset_get(struct task_struct *child, unsigned int type, void *kbuf, size_t *len)
{
	const struct regset *r = usable_regset(child, type);
	if (!r)
		return -EINVAL;
	size_t full;
	// Getters write a whole set, so a short read also builds the full image and copies its start.
	// On return *len holds the number of bytes copied.
	u8 *image = regset_image(r, child, 0, &full);
	if (!image)
		return -ENOMEM;
	if (*len > full)
		*len = full;
	memcpy(kbuf, image, *len);
	kvfree(image);
	return 0;
}

int ptrace_regset_set(struct task_struct *child, unsigned int type, const void *kbuf, size_t len)
{
	const struct regset *r = usable_regset(child, type);
	if (!r || !r->set)
		return -EINVAL;
	// A set whose size is the task's may be written at another size (a new vector length).
	size_t most = (size_t)r->n * r->size;
	if (len > most)
		len = most;
	size_t full;
	// A short write needs the current state beneath it: 8 bytes for the 64-bit general registers
	// change x0 and put the other 264 back as they were. For a set of variable size the image
	// grows to len, so that the copy below fits.
	u8 *image = regset_image(r, child, r->get_size ? len : 0, &full);
	if (!image)
		return -ENOMEM;
	memcpy(image, kbuf, len);
	int ret = r->set(child, image, len);
	kvfree(image);
	return ret;
}

// info->op must be set by the caller, as it decides whether a result is stored. For a 32-bit task
// the arguments are cut to their low words.
void ptrace_syscall_regs(struct task_struct *child, struct ptrace_syscall_info *info)
{
	struct pt_regs *regs = task_pt_regs(child);
	bool compat = task_is_compat(child);
	info->arch = compat ? AUDIT_ARCH_ARM : AUDIT_ARCH_AARCH64;
	info->instruction_pointer = regs->pc;
	info->stack_pointer = compat ? regs->regs[13] : regs->sp;
	info->entry.nr = (u64)(s64)regs->syscallno;
	// x0 is reused for the call's result, so the first argument comes from the copy saved at
	// entry.
	info->entry.args[0] = compat ? (u32)regs->orig_x0 : regs->orig_x0;
	for (int i = 1; i < 6; i++)
		info->entry.args[i] = compat ? (u32)regs->regs[i] : regs->regs[i];
	// A 32-bit result is sign-extended so that errors stay negative: 0xffffffea becomes -22.
	if (info->op == PTRACE_SYSCALL_INFO_EXIT || info->op == PTRACE_SYSCALL_INFO_NONE)
		info->exit.rval = compat ? (s64)(s32)regs->regs[0] : (s64)regs->regs[0];
}

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	return ptrace_request(child, request, addr, data);
}

// The meaning of addr and data varies by request: data is mostly a user pointer, but for
// PTRACE_POKEUSR and COMPAT_PTRACE_SET_SYSCALL it is the value itself. Requests not listed go to
// the generic 32-bit handler.
long compat_arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	void __user *datap = reinterpret_cast<void __user *>(data);
	switch (request) {
	case PTRACE_PEEKUSR:
		return compat_peek_usr(child, (u32)addr, static_cast<u32 __user *>(datap));
	case PTRACE_POKEUSR:
		return compat_poke_usr(child, (u32)addr, (u32)data);
	case COMPAT_PTRACE_GETREGS: {
		if (!access_ok(datap, 72))
			return -EFAULT;
		u32 regs[18];
		compat_gpr_get(child, regs);
		return copy_to_user(datap, regs, sizeof(regs)) ? -EFAULT : 0;
	}
	case COMPAT_PTRACE_SETREGS: {
		u32 regs[18];
		if (copy_from_user(regs, datap, sizeof(regs)))
			return -EFAULT;
		return compat_gpr_set(child, regs, sizeof(regs));
	}
	case COMPAT_PTRACE_GET_THREAD_AREA:
		return put_user((u32)child->thread.uw.tp_value, static_cast<u32 __user *>(datap));
	case COMPAT_PTRACE_SET_SYSCALL:
		task_pt_regs(child)->syscallno = (s32)data;
		return 0;
	case COMPAT_PTRACE_GETVFPREGS: {
		// 32 double registers of 8 bytes plus the 4-byte FPSCR make 260, the size both compat VFP
		// functions expect.
		u8 vfp[260];
		compat_vfp_get(child, vfp);
		return copy_to_user(datap, vfp, sizeof(vfp)) ? -EFAULT : 0;
	}
	case COMPAT_PTRACE_SETVFPREGS: {
		u8 vfp[260];
		if (copy_from_user(vfp, datap, sizeof(vfp)))
			return -EFAULT;
		return compat_vfp_set(child, vfp, sizeof(vfp));
	}
	case COMPAT_PTRACE_GETHBPREGS:
		return compat_ptrace_gethbpregs(child, (s32)addr, static_cast<u32 __user *>(datap));
	case COMPAT_PTRACE_SETHBPREGS:
		return compat_ptrace_sethbpregs(child, (s32)addr, static_cast<u32 __user *>(datap));
	default:
		return compat_ptrace_request(child, request, addr, data);
	}
}

// Chosen by the task's own width alone, unlike find_regset, which looks at the caller first.
const struct user_regset_view *task_user_regset_view(struct task_struct *task)
{
	return task_is_compat(task) ? &aarch32_view : &aarch64_view;
}
