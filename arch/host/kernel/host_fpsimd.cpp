// The host port's FP/SIMD and SVE registers: a bank per simulated CPU, so that the FP/SIMD
// code's ownership rules are tested against registers that belong to a CPU, as on the
// hardware, not to whichever host thread plays the task. (The EL1 enable is kept but not
// enforced: the feature code's tests feed it CPUs whose registers were never set up.)
#include <asm/fpsimd.h>
#include <asm/fpsimd_hw.h>
#include <asm/processor.h>
#include <ombri/bug.h>
#include <ombri/smp.h>
#include <ombri/string.h>

namespace {

struct host_fp_regs banks[NR_CPUS];

struct host_fp_regs *this_bank() { return &banks[raw_smp_processor_id()]; }

unsigned int effective_vq(const struct host_fp_regs *r)
{
	unsigned int want = (unsigned int)(r->zcr & ZCR_ELx_LEN_MASK) + 1;
	for (unsigned int vq = want > HOST_SVE_VL_MAX / 16 ? HOST_SVE_VL_MAX / 16 : want; vq > 1; vq--)
		if (r->sve_vqs & (1U << (vq - 1)))
			return vq;
	return 1;
}

struct host_fp_regs *sve_bank() { return this_bank(); }

} // namespace

struct host_fp_regs *host_fp_regs_of(unsigned int cpu) { return &banks[cpu]; }

unsigned int host_sve_effective_vl(const struct host_fp_regs *r) { return effective_vq(r) * 16; }

u64 fpsimd_read_cpacr(void) { return this_bank()->cpacr; }
void fpsimd_write_cpacr(u64 val) { this_bank()->cpacr = val; }

u64 fpsimd_read_zcr(void) { return sve_bank()->zcr; }

void fpsimd_write_zcr(u64 val)
{
	struct host_fp_regs *r = sve_bank();
	// LEN is all the model keeps; the other bits read as zero.
	r->zcr = val & ZCR_ELx_LEN_MASK;
	r->zcr_writes++;
}

void fpsimd_save_state(struct user_fpsimd_state *state)
{
	struct host_fp_regs *r = this_bank();
	for (unsigned int i = 0; i < 32; i++)
		memcpy(&state->vregs[i], r->z[i], 16);
	state->fpsr = r->fpsr;
	state->fpcr = r->fpcr;
	r->fp_saves++;
}

void fpsimd_load_state(struct user_fpsimd_state *state)
{
	struct host_fp_regs *r = this_bank();
	for (unsigned int i = 0; i < 32; i++) {
		memcpy(r->z[i], &state->vregs[i], 16);
		memset(r->z[i] + 16, 0, HOST_SVE_VL_MAX - 16);
	}
	r->fpsr = state->fpsr;
	r->fpcr = state->fpcr;
	r->fp_loads++;
}

void sve_save_state(void *ffr, u32 *fpsr)
{
	struct host_fp_regs *r = sve_bank();
	unsigned int vq = effective_vq(r);
	u8 *base = (u8 *)ffr - __SVE_FFR_OFFSET(vq);
	for (unsigned int i = 0; i < 32; i++)
		memcpy(base + __SVE_ZREG_OFFSET(vq, i), r->z[i], __SVE_ZREG_SIZE(vq));
	for (unsigned int i = 0; i < 16; i++)
		memcpy(base + __SVE_PREG_OFFSET(vq, i), r->p[i], __SVE_PREG_SIZE(vq));
	memcpy(ffr, r->ffr, __SVE_FFR_SIZE(vq));
	fpsr[0] = r->fpsr;
	fpsr[1] = r->fpcr;
	r->sve_saves++;
}

void sve_load_state(const void *ffr, const u32 *fpsr, unsigned long vq_minus_1)
{
	struct host_fp_regs *r = sve_bank();
	if ((r->zcr & ZCR_ELx_LEN_MASK) != vq_minus_1)
		fpsimd_write_zcr((r->zcr & ~ZCR_ELx_LEN_MASK) | vq_minus_1);
	unsigned int vq = effective_vq(r);
	const u8 *base = (const u8 *)ffr - __SVE_FFR_OFFSET(vq);
	for (unsigned int i = 0; i < 32; i++) {
		memcpy(r->z[i], base + __SVE_ZREG_OFFSET(vq, i), __SVE_ZREG_SIZE(vq));
		memset(r->z[i] + __SVE_ZREG_SIZE(vq), 0, HOST_SVE_VL_MAX - __SVE_ZREG_SIZE(vq));
	}
	for (unsigned int i = 0; i < 16; i++)
		memcpy(r->p[i], base + __SVE_PREG_OFFSET(vq, i), __SVE_PREG_SIZE(vq));
	memcpy(r->ffr, ffr, __SVE_FFR_SIZE(vq));
	r->fpsr = fpsr[0];
	r->fpcr = fpsr[1];
	r->sve_loads++;
}

unsigned int sve_get_vl(void) { return effective_vq(sve_bank()) * 16; }
