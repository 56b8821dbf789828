// libfdt comes built for user space, and a few of its routines move data through FP/SIMD
// registers. In kernel context that would overwrite the user state the CPU still holds for
// a task (it is saved lazily), so in the production image those routines may be reached
// only from the UEFI stub, which runs before the kernel owns the registers. The check reads
// the built image: every function whose code touches an FP/SIMD register, and every
// function that reaches one of libfdt's through calls, by name.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "a64_interp.h"

namespace {

// The A64 encoding groups that name FP/SIMD registers: scalar floating-point and Advanced
// SIMD data processing (op0 x111), and the loads and stores with the SIMD&FP bit.
bool touches_fpsimd(uint32_t in)
{
	if ((in & 0x0e000000) == 0x0e000000)
		return true;
	return (in & 0x0a000000) == 0x08000000 && (in & (1u << 26));
}

bool is_libfdt(const std::string &name) { return !name.compare(0, 4, "fdt_"); }
bool is_uefi_stub(const std::string &name) { return !name.compare(0, 5, "stub_"); }

struct call_graph {
	std::map<std::string, std::set<std::string>> callers; // callee -> its callers
	std::set<std::string> fpsimd;			       // functions that touch the registers

	explicit call_graph(const a64::image &img)
	{
		std::map<uint64_t, std::string> at;
		for (const auto &[name, f] : img.functions)
			at[f.addr] = name;
		for (const auto &[name, f] : img.functions) {
			for (uint64_t a = f.addr; a < f.addr + f.size; a += 4) {
				uint32_t in;
				if (!img.fetch(a, &in))
					break;
				if (touches_fpsimd(in))
					fpsimd.insert(name);
				// BL and B (a tail call): the target function, when it starts there.
				if ((in & 0x7c000000) == 0x14000000) {
					uint64_t target = a + (uint64_t)(a64::cpu::sext(in & 0x3ffffff, 26) * 4);
					auto callee = at.find(target);
					if (callee != at.end() && callee->second != name)
						callers[callee->second].insert(name);
				}
			}
		}
	}
};

TEST(LibfdtFpsimd, OnlyTheUefiStubReachesLibfdtCodeThatUsesTheRegisters)
{
	a64::image img;
	ASSERT_TRUE(img.load(a64::image_elf("ombri.elf"))) << "no image at " << a64::image_elf("ombri.elf");
	call_graph g(img);
	// The detector sees the library's known users of the registers (its 8-byte copies).
	EXPECT_TRUE(g.fpsimd.count("fdt_open_into")) << "the check would see nothing";

	std::vector<std::string> todo;
	for (const std::string &f : g.fpsimd)
		if (is_libfdt(f))
			todo.push_back(f);
	ASSERT_FALSE(todo.empty());
	std::set<std::string> seen(todo.begin(), todo.end());
	while (!todo.empty()) {
		std::string f = todo.back();
		todo.pop_back();
		for (const std::string &caller : g.callers[f]) {
			if (is_uefi_stub(caller))
				continue;
			if (!is_libfdt(caller)) {
				ADD_FAILURE() << caller << " reaches " << f
					      << ", libfdt code that uses FP/SIMD registers, outside the UEFI stub";
				continue;
			}
			if (seen.insert(caller).second)
				todo.push_back(caller);
		}
	}
}

} // namespace
