/* Speculative-execution mitigations: the Spectre-v2 branch-predictor hardening, Speculative
 * Store Bypass Disable and the branch-history (Spectre-BHB) mitigation, decided per CPU as
 * each comes up, and the text of the vulnerability files. */
#ifndef ASM_ARM64_SPECTRE_H
#define ASM_ARM64_SPECTRE_H

/* The firmware's workaround functions and the query that finds them (unsigned as they are:
 * each is above the largest int). */
#define ARM_SMCCC_ARCH_FEATURES_FUNC_ID 0x80000001
#define ARM_SMCCC_ARCH_WORKAROUND_1 0x80008000
#define ARM_SMCCC_ARCH_WORKAROUND_2 0x80007fff
#define ARM_SMCCC_ARCH_WORKAROUND_3 0x80003fff

/* Each branch-hardened vector table, like the plain one, is 2 KiB. */
#define BP_HARDEN_VECTOR_SIZE 0x800

#ifndef __ASSEMBLY__
#include <asm/cpufeature.h>
#include <ombri/percpu.h>
#include <ombri/types.h>

#define ARM64_BP_HARDEN_UNKNOWN -1
#define ARM64_BP_HARDEN_WA_NEEDED 0
#define ARM64_BP_HARDEN_NOT_REQUIRED 1

#define ARM64_SSBD_UNKNOWN -1
#define ARM64_SSBD_FORCE_DISABLE 0
#define ARM64_SSBD_KERNEL 1
#define ARM64_SSBD_FORCE_ENABLE 2
#define ARM64_SSBD_MITIGATED 3

enum mitigation_state {
	SPECTRE_UNAFFECTED,
	SPECTRE_MITIGATED,
	SPECTRE_VULNERABLE,
};

/* The slots of the branch-hardened vector table, 2 KiB each. */
enum arm64_bp_harden_el1_vectors {
	EL1_VECTOR_BHB_LOOP,
	EL1_VECTOR_BHB_FW,
	EL1_VECTOR_BHB_CLEAR_INSN,
	EL1_VECTOR_KPTI,
};

typedef void (*bp_hardening_cb_t)(void);
struct bp_hardening_data {
	bp_hardening_cb_t fn;
};

struct alt_instr;

/* The messages each decision prints once per boot, however many CPUs reach it. */
struct spectre_messages {
	bool v2_cmdline, v2_missing, ssbd_not_required, ssbd_off, ssbd_forced, bhb_cmdline;
};

__BEGIN_DECLS
/* The decisions so far: they only ever move towards "unsafe" and "mitigated". */
extern bool nospectre_v2;
extern bool spectrev2_unsafe;
extern bool hardenbp_disabled;
extern int ssbd_state;
extern bool ssb_unsafe;
extern int spectre_bhb_state; /* enum mitigation_state, raised by compare-and-exchange */
extern u8 max_bhb_k;
extern bool bhb_fw_system_affected;
extern struct spectre_messages spectre_said;
extern struct bp_hardening_data bp_hardening_data; /* per CPU */
int get_spectre_v2_workaround_state(void);
int arm64_get_ssbd_state(void);
void arm64_set_ssbd_mitigation(bool state);
enum mitigation_state arm64_get_spectre_bhb_state(void);
u8 spectre_bhb_loop_affected(int scope);
bool is_spectre_bhb_affected(const struct arm64_cpu_capabilities *entry, int scope);
void spectre_bhb_enable_mitigation(const struct arm64_cpu_capabilities *entry);
/* The running CPU's branch-predictor hardening call, run on a context switch and on user
 * faults that may have trained the predictor. */
void arm64_apply_bp_hardening(void);
struct bp_hardening_data *this_cpu_bp_hardening_data(void);

ssize_t cpu_show_spectre_v1(char *buf);
ssize_t cpu_show_spectre_v2(char *buf);
ssize_t cpu_show_spec_store_bypass(char *buf);

/* Patching callbacks of one instruction each. */
void arm64_update_smccc_conduit(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void ssbd_wa2_patch(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void spectre_bhb_patch_loop_iter(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);

/* The branch-hardened vector tables, BP_HARDEN_VECTOR_SIZE apart in slot order. */
extern char __bp_harden_el1_vectors[];
/* Installs branch-hardened vector slot `slot` as this CPU's vectors; false when this build
 * has no hardened vectors to install. */
bool this_cpu_set_vectors(enum arm64_bp_harden_el1_vectors slot);
/* The table user space enters this CPU by (null: the plain vectors); with the kernel
 * unmapped at EL0 an address on the trampoline, which the return to user space installs. */
DECLARE_PER_CPU(const char *, this_cpu_vector);
__END_DECLS

#endif /* __ASSEMBLY__ */

#endif
