// The breakpoint and watchpoint register banks by number: the system-register names are
// part of the instruction, so each register has its own access.
#include <asm/debug_regs.h>
#include <asm/hw_breakpoint.h>

namespace {

// Expands to sixteen case labels, bank + 0 to bank + 15, each handing name a literal digit. A
// variable would not do, because the macros passed in paste the digit into the register name.
#define DBG_REG_CASES(bank, name) \
	case bank + 0: name(0); break; case bank + 1: name(1); break; case bank + 2: name(2); break; \
	case bank + 3: name(3); break; case bank + 4: name(4); break; case bank + 5: name(5); break; \
	case bank + 6: name(6); break; case bank + 7: name(7); break; case bank + 8: name(8); break; \
	case bank + 9: name(9); break; case bank + 10: name(10); break; case bank + 11: name(11); break; \
	case bank + 12: name(12); break; case bank + 13: name(13); break; case bank + 14: name(14); break; \
	case bank + 15: name(15); break;

} // namespace

// Keep n within 0 to 15. The switch sees only the sum bank + n, so a larger n could match a
// register of another bank; a sum that matches no case reads as 0.
u64 debug_bank_read(int bank, int n)
{
	u64 val = 0;
#define RD_BVR(i) val = read_sysreg(dbgbvr##i##_el1)
#define RD_BCR(i) val = read_sysreg(dbgbcr##i##_el1)
#define RD_WVR(i) val = read_sysreg(dbgwvr##i##_el1)
#define RD_WCR(i) val = read_sysreg(dbgwcr##i##_el1)
	switch (bank + n) {
		DBG_REG_CASES(AARCH64_DBG_REG_BVR, RD_BVR)
		DBG_REG_CASES(AARCH64_DBG_REG_BCR, RD_BCR)
		DBG_REG_CASES(AARCH64_DBG_REG_WVR, RD_WVR)
		DBG_REG_CASES(AARCH64_DBG_REG_WCR, RD_WCR)
	default:
		break;
	}
	return val;
}

void debug_bank_write(int bank, int n, u64 val)
{
#define WR_BVR(i) write_sysreg(val, dbgbvr##i##_el1)
#define WR_BCR(i) write_sysreg(val, dbgbcr##i##_el1)
#define WR_WVR(i) write_sysreg(val, dbgwvr##i##_el1)
#define WR_WCR(i) write_sysreg(val, dbgwcr##i##_el1)
	switch (bank + n) {
		DBG_REG_CASES(AARCH64_DBG_REG_BVR, WR_BVR)
		DBG_REG_CASES(AARCH64_DBG_REG_BCR, WR_BCR)
		DBG_REG_CASES(AARCH64_DBG_REG_WVR, WR_WVR)
		DBG_REG_CASES(AARCH64_DBG_REG_WCR, WR_WCR)
	default:
		break;
	}
	// Without this barrier, instructions that follow could still run under the old debug register
	// values.
	__asm__ __volatile__("isb" ::: "memory");
}
