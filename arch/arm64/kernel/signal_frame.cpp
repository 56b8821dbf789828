// The records of the 64-bit signal frame: their layout for a task, writing them at delivery
// and walking them at the signal return. Everything user space hands back is bounded here
// before it is used: record sizes, the extra area's pointer and size.
#include <asm/fpsimd.h>
#include <asm/signal_frame.h>
#include <asm/thread_info.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

unsigned long signal_minsigstksz;

namespace {

constexpr unsigned long RESERVED_SIZE = sizeof(((struct sigcontext *)nullptr)->__reserved);
constexpr unsigned long RECORD_ALIGN = 16;

unsigned long record_size(unsigned long n) { return round_up(n, RECORD_ALIGN); }

// Takes room for one record; past __reserved the records move to the extra area, which the
// extra record (placed first) points at.
int sigframe_alloc(struct arm64_sigframe_layout_state *st, unsigned long *offset, unsigned long size)
{
	unsigned long padded = record_size(size);
	if (padded > st->limit - st->size && !st->extra_offset) {
		st->limit += ARM64_SIGFRAME_EXTRA_SIZE;
		st->extra_offset = st->size;
		st->size += ARM64_SIGFRAME_EXTRA_SIZE;
		// The terminator that ends __reserved in front of the extra area.
		st->size += ARM64_SIGFRAME_TERMINATOR_SIZE;
		st->extra_data_offset = st->size;
		st->limit = SIGFRAME_MAXSZ - ARM64_SIGFRAME_TERMINATOR_SIZE;
	}
	if (padded > st->limit - st->size)
		return -ENOMEM;
	*offset = st->size;
	st->size += padded;
	return 0;
}

int put_header(unsigned long addr, u32 magic, u32 size)
{
	struct _aarch64_ctx head = {magic, size};
	return copy_to_user(user_at<struct _aarch64_ctx>(addr), &head, sizeof(head)) ? -EFAULT : 0;
}

} // namespace

int arm64_sigframe_layout(struct arm64_sigframe_layout_state *st, const struct arm64_sigframe_needs *needs)
{
	st->size = ARM64_SIGFRAME_RESERVED_OFFSET;
	st->limit = ARM64_SIGFRAME_RESERVED_OFFSET + RESERVED_SIZE - ARM64_SIGFRAME_TERMINATOR_SIZE -
		    ARM64_SIGFRAME_EXTRA_SIZE;
	st->fpsimd_offset = st->esr_offset = st->sve_offset = st->extra_offset = st->end_offset = 0;
	st->extra_data_offset = st->sve_size = 0;

	int err = sigframe_alloc(st, &st->fpsimd_offset, sizeof(struct fpsimd_context));
	if (!err && needs->esr)
		err = sigframe_alloc(st, &st->esr_offset, sizeof(struct esr_context));
	if (!err && needs->sve) {
		st->sve_size = sizeof(struct sve_context);
		if (needs->sve_regs)
			st->sve_size = record_size(SVE_SIG_CONTEXT_SIZE(sve_vq_from_vl(needs->sve_vl)));
		err = sigframe_alloc(st, &st->sve_offset, st->sve_size);
	}
	if (err)
		return err;
	// The end terminator may use the room kept for it.
	st->limit += ARM64_SIGFRAME_TERMINATOR_SIZE;
	err = sigframe_alloc(st, &st->end_offset, ARM64_SIGFRAME_TERMINATOR_SIZE);
	st->limit = st->size;
	return err;
}

int arm64_sigframe_write_records(const struct arm64_sigframe_layout_state *st, struct task_struct *task)
{
	const unsigned long sf = st->sigframe;
	const struct user_fpsimd_state *fp = &task->thread.uw.fpsimd_state;
	int err = 0;

	struct fpsimd_context __user *fc = user_at<struct fpsimd_context>(sf + st->fpsimd_offset);
	err |= put_header(sf + st->fpsimd_offset, FPSIMD_MAGIC, sizeof(struct fpsimd_context));
	err |= put_user(fp->fpsr, &fc->fpsr);
	err |= put_user(fp->fpcr, &fc->fpcr);
	err |= copy_to_user(fc->vregs, fp->vregs, sizeof(fp->vregs)) ? -EFAULT : 0;

	if (st->esr_offset) {
		struct esr_context __user *ec = user_at<struct esr_context>(sf + st->esr_offset);
		err |= put_header(sf + st->esr_offset, ESR_MAGIC, sizeof(struct esr_context));
		err |= put_user((u64)task->thread.fault_code, &ec->esr);
	}

	if (st->sve_offset) {
		struct sve_context __user *sc = user_at<struct sve_context>(sf + st->sve_offset);
		unsigned int vl = task->thread.sve_vl;
		err |= put_header(sf + st->sve_offset, SVE_MAGIC, (u32)st->sve_size);
		err |= put_user((u16)vl, &sc->vl);
		u16 zero[3] = {};
		err |= copy_to_user(sc->__reserved, zero, sizeof(zero)) ? -EFAULT : 0;
		if (st->sve_size > sizeof(struct sve_context)) {
			// Only a task with SVE state gets the block, sized for its own length.
			unsigned long block = sve_state_size_vl(vl);
			if (!task->thread.sve_state || SVE_SIG_REGS_OFFSET + block > st->sve_size)
				return -EINVAL;
			err |= copy_to_user(user_at<u8>(sf + st->sve_offset + SVE_SIG_REGS_OFFSET),
					    task->thread.sve_state, block)
				       ? -EFAULT
				       : 0;
		}
	}

	if (st->extra_offset) {
		struct extra_context __user *xc = user_at<struct extra_context>(sf + st->extra_offset);
		unsigned long datap = sf + st->extra_data_offset;
		u32 extra_size = (u32)(st->size - st->extra_data_offset);
		err |= put_header(sf + st->extra_offset, EXTRA_MAGIC, sizeof(struct extra_context));
		err |= put_user((u64)datap, &xc->datap);
		err |= put_user(extra_size, &xc->size);
		u32 zero[3] = {};
		err |= copy_to_user(xc->__reserved, zero, sizeof(zero)) ? -EFAULT : 0;
		// The terminator that ends __reserved, right after the extra record.
		err |= put_header(sf + st->extra_offset + sizeof(struct extra_context), 0, 0);
	}

	err |= put_header(sf + st->end_offset, 0, 0);
	return err ? -EFAULT : 0;
}

int parse_user_sigframe(struct arm64_user_ctxs *user, unsigned long sf, bool has_fpsimd, bool has_sve)
{
	unsigned long base = sf + ARM64_SIGFRAME_RESERVED_OFFSET;
	unsigned long offset = 0, limit = RESERVED_SIZE;
	bool have_extra = false;

	user->fpsimd = user->sve = 0;
	if (!IS_ALIGNED(base, RECORD_ALIGN))
		return -EINVAL;

	for (;;) {
		// offset <= limit holds throughout: every step below checks what it adds.
		if (limit - offset < sizeof(struct _aarch64_ctx) || !IS_ALIGNED(offset, RECORD_ALIGN))
			return -EINVAL;
		struct _aarch64_ctx head;
		if (copy_from_user(&head, user_at<struct _aarch64_ctx>(base + offset), sizeof(head)))
			return -EFAULT;
		if (head.size > limit - offset)
			return -EINVAL;

		switch (head.magic) {
		case 0:
			if (head.size)
				return -EINVAL;
			// Every frame carries the FP/SIMD registers: without them it was not made here.
			return user->fpsimd ? 0 : -EINVAL;

		case FPSIMD_MAGIC:
			if (!has_fpsimd || user->fpsimd || head.size < sizeof(struct fpsimd_context))
				return -EINVAL;
			user->fpsimd = base + offset;
			break;

		case ESR_MAGIC:
			// Delivery's report of the fault: nothing to restore.
			break;

		case SVE_MAGIC:
			if (!has_sve || user->sve || head.size < sizeof(struct sve_context))
				return -EINVAL;
			user->sve = base + offset;
			break;

		case EXTRA_MAGIC: {
			if (have_extra || head.size < sizeof(struct extra_context))
				return -EINVAL;
			// The record and the terminator after it lie inside this area.
			if (limit - offset - head.size < sizeof(struct _aarch64_ctx))
				return -EINVAL;
			have_extra = true;
			struct extra_context __user *xc = user_at<struct extra_context>(base + offset);
			u64 datap;
			u32 extra_size;
			struct _aarch64_ctx end;
			unsigned long end_addr = base + offset + head.size;
			if (get_user(datap, &xc->datap) || get_user(extra_size, &xc->size) ||
			    copy_from_user(&end, user_at<struct _aarch64_ctx>(end_addr), sizeof(end)))
				return -EFAULT;
			if (end.magic || end.size)
				return -EINVAL;
			if (!IS_ALIGNED(datap, RECORD_ALIGN) || !IS_ALIGNED(extra_size, RECORD_ALIGN))
				return -EINVAL;
			// The data follows the terminator: nothing of __reserved is read twice.
			if (datap != end_addr + ARM64_SIGFRAME_TERMINATOR_SIZE)
				return -EINVAL;
			// datap lies in the frame's first 4 KiB, so neither sum below wraps.
			if (datap + extra_size > sf + SIGFRAME_MAXSZ)
				return -EINVAL;
			if (!access_ok(user_at<u8>(datap), extra_size))
				return -EFAULT;
			base = datap;
			offset = 0;
			limit = extra_size;
			continue;
		}

		default:
			return -EINVAL;
		}

		if (head.size < sizeof(struct _aarch64_ctx))
			return -EINVAL;
		offset += head.size;
	}
}

int arm64_read_fpsimd_context(unsigned long rec, struct user_fpsimd_state *state)
{
	struct fpsimd_context __user *fc = user_at<struct fpsimd_context>(rec);
	struct _aarch64_ctx head;
	if (copy_from_user(&head, &fc->head, sizeof(head)))
		return -EFAULT;
	if (head.magic != FPSIMD_MAGIC || head.size != sizeof(struct fpsimd_context))
		return -EINVAL;
	if (copy_from_user(state->vregs, fc->vregs, sizeof(state->vregs)) || get_user(state->fpsr, &fc->fpsr) ||
	    get_user(state->fpcr, &fc->fpcr))
		return -EFAULT;
	return 0;
}
