// The probe decoder and simulators over instruction words of user files. Every word gets
// one of the three classes; a simulated one runs on registers and flags from the input at
// an address near a window of user memory, and may change only the PC, x30 and its own
// destination register. A literal load inside the window reads exactly the window's
// bytes; one outside it leaves every register and the PC as they were and raises SIGSEGV.
//
// Input: 4 bytes of instruction word, 2 bytes of the probed address's offset from the
// window, 1 byte of flags, then up to 31 register values of 8 bytes.
#include <cstring>

#include "fuzz_kernel.h"

#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/spinlock.h>
#include <uapi/ombri/signal.h>

#include "../../arch/arm64/kernel/probes/decode-insn.h"
#include "../../arch/arm64/kernel/probes/simulate-insn.h"

namespace {

constexpr unsigned long kWindow = 0x40000000UL;
constexpr unsigned long kWindowSize = 4096;
alignas(16) unsigned char window[kWindowSize];

bool is_literal_load(u32 w) { return (w & 0xbf000000) == 0x18000000 || (w & 0xff000000) == 0x98000000; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	if (size < 7)
		return 0;
	u32 word;
	memcpy(&word, data, 4);
	u16 off;
	memcpy(&off, data + 4, 2);
	u8 flags = data[6];

	struct arch_probe_insn api = {};
	enum probe_insn_class cls = probe_insn_classify(word, &api);
	FUZZ_CHECK(cls == PROBE_INSN_REJECTED || cls == PROBE_INSN_SIMULATE || cls == PROBE_INSN_STEP);
	FUZZ_CHECK((cls == PROBE_INSN_SIMULATE) == (api.handler != nullptr));
	// The breakpoint itself never runs again out of line or in the kernel.
	if (word == 0xd42000a0U)
		FUZZ_CHECK(cls == PROBE_INSN_REJECTED);
	if (cls != PROBE_INSN_SIMULATE)
		return 0;

	for (size_t i = 0; i < kWindowSize; i++)
		window[i] = (unsigned char)(i * 37 + 11);
	host_user_window(kWindow, window, kWindowSize);

	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	for (unsigned r = 0; r < 31; r++) {
		u64 v = 0x1111111111111111ULL * (r + 1);
		if (7 + 8 * (r + 1) <= size)
			memcpy(&v, data + 7 + 8 * r, 8);
		regs.regs[r] = v;
	}
	regs.sp = 0x7ffffff0;
	regs.pstate = (u64)(flags & 15) << 28;
	// The probed instruction lies in or just around the window.
	unsigned long addr = (kWindow - 2048 + (off & 0x1fff)) & ~3UL;
	regs.pc = addr;
	struct pt_regs before = regs;

	api.handler(word, (long)addr, &regs);

	unsigned dest = word & 31;
	bool links = (word & 0xfc000000) == 0x94000000 || (word & 0xfffffc1f) == 0xd63f0000;
	for (unsigned r = 0; r < 31; r++) {
		if (r == dest || (r == 30 && links))
			continue;
		FUZZ_CHECK_MSG(regs.regs[r] == before.regs[r], "%08x changed x%u", word, r);
	}
	FUZZ_CHECK(regs.sp == before.sp && regs.pstate == before.pstate);
	if (links)
		FUZZ_CHECK_MSG(regs.regs[30] == addr + 4 || dest == 30, "%08x: link %llx", word,
			       (unsigned long long)regs.regs[30]);

	if (is_literal_load(word)) {
		long imm = (long)((u64)((word >> 5) & 0x7ffff) << 45) >> 43;
		unsigned long lit = addr + imm;
		unsigned long len = (word & 0xff000000) == 0x98000000 || !(word & (1u << 30)) ? 4 : 8;
		bool inside = lit >= kWindow && lit + len <= kWindow + kWindowSize;
		bool raised = sigismember(&current->pending.signal, SIGSEGV);
		if (inside) {
			FUZZ_CHECK_MSG(!raised && regs.pc == addr + 4, "%08x: load inside the window failed", word);
			if (dest != 31) {
				u64 want = 0;
				memcpy(&want, window + (lit - kWindow), len);
				if ((word & 0xff000000) == 0x98000000)
					want = (u64)(s64)(s32)want;
				FUZZ_CHECK_MSG(regs.regs[dest] == want, "%08x: loaded %llx", word,
					       (unsigned long long)regs.regs[dest]);
			}
		} else {
			FUZZ_CHECK_MSG(raised && regs.pc == addr, "%08x: a load outside the window at %lx", word, lit);
			FUZZ_CHECK(memcmp(regs.regs, before.regs, sizeof(regs.regs)) == 0);
		}
		for (size_t i = 0; i < kWindowSize; i++)
			FUZZ_CHECK(window[i] == (unsigned char)(i * 37 + 11));
	}
	flush_signals(current);
	host_user_window(0, nullptr, 0);
	return 0;
}
