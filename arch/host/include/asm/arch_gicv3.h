/* The GICv3 CPU interface on the host port: every system-register access goes to the
 * register model of arch/host/kernel/gicv3_model.cpp, which tests load and inspect. */
#ifndef ASM_HOST_ARCH_GICV3_H
#define ASM_HOST_ARCH_GICV3_H

#include <ombri/types.h>

#define GICV3_MODEL_MAX_WRITES 64

struct gicv3_model {
	/* Interrupts the acknowledge register hands out, oldest first; empty reads 1023. */
	u32 pending[16];
	unsigned int nr_pending;
	u32 eoir[GICV3_MODEL_MAX_WRITES];
	unsigned int nr_eoir;
	u32 dir[GICV3_MODEL_MAX_WRITES];
	unsigned int nr_dir;
	u64 sgi1r[GICV3_MODEL_MAX_WRITES];
	unsigned int nr_sgi1r;
	u64 ctlr;	/* PRIbits and RSS as the hardware reports them; EOImode as written */
	u64 sre;
	bool sre_locked;	/* SRE cannot be set (disabled at EL2) */
	u64 pmr;
	unsigned int pri_bits;	/* implemented priority bits: the PMR keeps only these */
	u64 bpr1;
	u64 grpen1;
	u64 apr[2][4];
	u64 mpidr;
	bool booted_el2;
};

__BEGIN_DECLS
extern struct gicv3_model gicv3_model;
/* A clean CPU interface with 5 priority bits, entered at EL1, MPIDR 0. */
void gicv3_model_reset(void);
u64 gic_read_iar(void);
void gic_write_eoir(u32 v);
void gic_write_dir(u32 v);
u64 gic_read_ctlr(void);
void gic_write_ctlr(u64 v);
u64 gic_read_sre(void);
void gic_write_sre(u64 v);
u64 gic_read_pmr(void);
void gic_write_pmr(u64 v);
void gic_write_bpr1(u64 v);
void gic_write_grpen1(u64 v);
void gic_write_sgi1r(u64 v);
u64 gic_read_mpidr(void);
void gic_write_apr(int g, int n, u64 v);
bool gic_booted_at_el2(void);
__END_DECLS

#endif
