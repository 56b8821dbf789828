// The probe decoder. An instruction runs from an out-of-line slot only when its effect
// does not depend on where it runs and it cannot disturb the step itself; what depends on
// its own address (branches, literal loads, address computations) is simulated; the rest
// (exclusives, whose monitor the step's exception clears, writes of PSTATE, exception
// generation and returns, system registers that expose the step) is refused.
#include "decode-insn.h"
#include "simulate-insn.h"

#include <asm/insn.h>

namespace {

struct form {
	u32 mask, value;
	constexpr bool matches(u32 insn) const { return (insn & mask) == value; }
};

constexpr form B{0xfc000000, 0x14000000}, BL{0xfc000000, 0x94000000};
constexpr form CBZ{0x7f000000, 0x34000000}, CBNZ{0x7f000000, 0x35000000};
constexpr form TBZ{0x7f000000, 0x36000000}, TBNZ{0x7f000000, 0x37000000};
constexpr form BCOND{0xff000010, 0x54000000};
constexpr form BR{0xfffffc1f, 0xd61f0000}, BLR{0xfffffc1f, 0xd63f0000}, RET{0xfffffc1f, 0xd65f0000};
constexpr form ADR{0x9f000000, 0x10000000}, ADRP{0x9f000000, 0x90000000};
constexpr form LDR_LIT{0xbf000000, 0x18000000}, LDRSW_LIT{0xff000000, 0x98000000};
constexpr form HINT{0xfffff01f, 0xd503201f};
constexpr form MSR_IMM{0xfff8f01f, 0xd500401f}, MSR_REG{0xfff00000, 0xd5100000};
constexpr form MRS{0xfff00000, 0xd5300000};
constexpr form EXCEPTION{0xff000000, 0xd4000000};
constexpr form ERET{0xffffffff, 0xd69f03e0};
// Every unconditional branch to a register (the authenticated forms, ERET's and DRPS's
// kin): stepped from a slot, a linking one would return into the slot page.
constexpr form BRANCH_REG{0xfe000000, 0xd6000000};
constexpr form EXCLUSIVE{0x3f800000, 0x08000000};
// The system-register field of MRS and MSR, and DAIF's value in it.
constexpr u32 SYSREG_MASK = 0x1fffe0, SYSREG_DAIF = 0x1b4220;

struct simulated {
	bool (*matches)(u32 insn);
	probes_handler_t *handler;
};

const simulated simulators[] = {
	{[](u32 i) { return BCOND.matches(i); }, probe_sim_bcond},
	{[](u32 i) { return CBZ.matches(i) || CBNZ.matches(i); }, probe_sim_cbz},
	{[](u32 i) { return TBZ.matches(i) || TBNZ.matches(i); }, probe_sim_tbz},
	{[](u32 i) { return ADR.matches(i) || ADRP.matches(i); }, probe_sim_adr},
	{[](u32 i) { return B.matches(i) || BL.matches(i); }, probe_sim_branch},
	{[](u32 i) { return BR.matches(i) || BLR.matches(i) || RET.matches(i); }, probe_sim_branch_reg},
	{[](u32 i) { return LDR_LIT.matches(i); }, probe_sim_ldr_literal},
	{[](u32 i) { return LDRSW_LIT.matches(i); }, probe_sim_ldrsw_literal},
};

} // namespace

bool aarch64_insn_is_steppable(u32 insn)
{
	if (aarch64_get_insn_class(insn) == AARCH64_INSN_CLS_BR_SYS) {
		if (aarch64_insn_is_branch(insn) || BRANCH_REG.matches(insn))
			return false;
		if (MSR_IMM.matches(insn) || MSR_REG.matches(insn))
			return false;
		if (EXCEPTION.matches(insn) || ERET.matches(insn))
			return false;
		// Reading DAIF in the slot would show the step's own masking.
		if (MRS.matches(insn))
			return (insn & SYSREG_MASK) != SYSREG_DAIF;
		if (HINT.matches(insn))
			return aarch64_insn_is_nop(insn);
		return true;
	}
	if (aarch64_insn_uses_literal(insn))
		return false;
	if (EXCLUSIVE.matches(insn))
		return false;
	return true;
}

enum probe_insn_class probe_insn_classify(probe_opcode_t insn, struct arch_probe_insn *api)
{
	if (aarch64_insn_is_steppable(insn)) {
		api->handler = nullptr;
		return PROBE_INSN_STEP;
	}
	for (const simulated &s : simulators)
		if (s.matches(insn)) {
			api->handler = s.handler;
			return PROBE_INSN_SIMULATE;
		}
	api->handler = nullptr;
	return PROBE_INSN_REJECTED;
}

enum probe_insn_class arm_probe_decode_insn(probe_opcode_t insn, struct arch_probe_insn *api)
{
	return probe_insn_classify(insn, api);
}
