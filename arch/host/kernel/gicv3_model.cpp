// A register-level model of the GICv3 CPU interface for the host build. The distributor
// and redistributors are plain memory the tests lay out; the system registers behave as
// the driver expects of them here.
#include <asm/arch_gicv3.h>

struct gicv3_model gicv3_model;

namespace {
template <size_t N> void record(u32 (&log)[N], unsigned int &n, u32 v)
{
	if (n < N)
		log[n++] = v;
}
} // namespace

void gicv3_model_reset(void)
{
	gicv3_model = {};
	gicv3_model.pri_bits = 5;
	gicv3_model.ctlr = (u64)(gicv3_model.pri_bits - 1) << 8;
}

u64 gic_read_iar(void)
{
	if (!gicv3_model.nr_pending)
		return 1023;
	u32 v = gicv3_model.pending[0];
	for (unsigned int i = 1; i < gicv3_model.nr_pending; i++)
		gicv3_model.pending[i - 1] = gicv3_model.pending[i];
	gicv3_model.nr_pending--;
	return v;
}

void gic_write_eoir(u32 v) { record(gicv3_model.eoir, gicv3_model.nr_eoir, v); }
void gic_write_dir(u32 v) { record(gicv3_model.dir, gicv3_model.nr_dir, v); }
u64 gic_read_ctlr(void) { return gicv3_model.ctlr; }
// Only EOImode is writable; the rest reports what the interface implements.
void gic_write_ctlr(u64 v) { gicv3_model.ctlr = (gicv3_model.ctlr & ~2ULL) | (v & 2); }
u64 gic_read_sre(void) { return gicv3_model.sre; }
void gic_write_sre(u64 v)
{
	if (!gicv3_model.sre_locked)
		gicv3_model.sre = v;
}
u64 gic_read_pmr(void) { return gicv3_model.pmr; }
void gic_write_pmr(u64 v) { gicv3_model.pmr = v & (0xffULL << (8 - gicv3_model.pri_bits)) & 0xff; }
void gic_write_bpr1(u64 v) { gicv3_model.bpr1 = v; }
void gic_write_grpen1(u64 v) { gicv3_model.grpen1 = v; }
void gic_write_sgi1r(u64 v)
{
	if (gicv3_model.nr_sgi1r < GICV3_MODEL_MAX_WRITES)
		gicv3_model.sgi1r[gicv3_model.nr_sgi1r++] = v;
}
u64 gic_read_mpidr(void) { return gicv3_model.mpidr; }
void gic_write_apr(int g, int n, u64 v) { gicv3_model.apr[g & 1][n & 3] = v; }
bool gic_booted_at_el2(void) { return gicv3_model.booted_el2; }
