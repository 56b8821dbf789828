// The store-bypass firmware call of the built image's entry and return paths, run on the
// host's interpreter after the boot's patching: the image's own alternative records name
// the sites, and the real patch callbacks rewrite them for the mitigation state and the
// firmware's conduit. QEMU's firmware answers no workaround query, so no QEMU run ever
// takes the call; here every site is run with the per-CPU flag and the task's flag both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "a64_interp.h"

#include <asm/alternative.h>
#include <asm/spectre.h>
#include <asm/thread_info.h>
#include <ombri/psci.h>
#include <ombri/task_offsets.h>

namespace {

struct firmware_call {
	uint64_t fn, arg;
	bool hvc;
	bool operator==(const firmware_call &o) const { return fn == o.fn && arg == o.arg && hvc == o.hvc; }
};
std::ostream &operator<<(std::ostream &os, const firmware_call &c)
{
	return os << (c.hvc ? "hvc(" : "smc(") << std::hex << c.fn << ", " << c.arg << std::dec << ")";
}

struct site {
	std::string name;
	uint64_t start, end;
};

constexpr uint64_t kTpidr = 0x30000;		     // this CPU's per-CPU offset
constexpr uint64_t kTask = 0xffffff8000800000ull;    // the current task (x28)

class SsbdEntry : public ::testing::Test {
protected:
	a64::image img;
	std::vector<site> sites;
	std::map<uint64_t, uint64_t> callback_at; // instruction -> its patch callback

	void SetUp() override
	{
		ASSERT_TRUE(img.load(a64::test_image_elf())) << "no image at " << a64::test_image_elf() << " (make builds it)";
		for (const auto &[name, addr] : img.with_prefix("__ssbd_site_")) {
			if (!name.compare(0, 16, "__ssbd_site_end_"))
				continue;
			auto end = img.symbols.find("__ssbd_site_end_" + name.substr(12));
			ASSERT_NE(end, img.symbols.end()) << name;
			sites.push_back({name, addr, end->second});
		}
		uint64_t begin = img.symbols["__alt_instructions"], stop = img.symbols["__alt_instructions_end"];
		ASSERT_LT(begin, stop);
		for (uint64_t a = begin; a + sizeof(struct alt_instr) <= stop; a += sizeof(struct alt_instr)) {
			struct alt_instr rec;
			ASSERT_TRUE(img.read(a, &rec, sizeof(rec)));
			if (rec.cpufeature == ARM64_CB_PATCH)
				callback_at[a + rec.orig_offset] = a + 4 + rec.alt_offset;
		}
	}

	// The site as the boot's patching leaves it, run once: the firmware calls it made.
	std::vector<firmware_call> run(const site &s, int state, enum psci_conduit conduit, uint64_t required,
				       uint64_t ti_flags)
	{
		a64::cpu c(img);
		int saved_state = ssbd_state;
		enum psci_conduit saved_conduit = psci_ops.conduit;
		ssbd_state = state;
		psci_ops.conduit = conduit;
		for (uint64_t a = s.start; a < s.end; a += 4) {
			auto cb = callback_at.find(a);
			if (cb == callback_at.end())
				continue;
			u32 orig, upd;
			EXPECT_TRUE(img.fetch(a, &orig));
			upd = orig;
			if (cb->second == img.symbols["ssbd_wa2_patch"])
				ssbd_wa2_patch(nullptr, &orig, &upd, 1);
			else if (cb->second == img.symbols["arm64_update_smccc_conduit"])
				arm64_update_smccc_conduit(nullptr, &orig, &upd, 1);
			else
				ADD_FAILURE() << s.name << ": a patch site of another callback";
			c.patched[a] = upd;
		}
		ssbd_state = saved_state;
		psci_ops.conduit = saved_conduit;

		c.x[28] = kTask;
		c.memory[img.symbols["arm64_ssbd_callback_required"] + kTpidr] = required;
		c.memory[kTask + TI_FLAGS] = ti_flags;
		std::vector<firmware_call> calls;
		c.system = [&](uint32_t in, uint64_t) {
			if ((in & 0xffffffe0) == 0xd538d080) { // MRS TPIDR_EL1
				c.w(in & 31, kTpidr, true);
				return true;
			}
			if (in == 0xd4000002 || in == 0xd4000003) { // HVC #0, SMC #0
				calls.push_back({c.x[0], c.x[1], in == 0xd4000002});
				return true;
			}
			return false;
		};
		EXPECT_TRUE(c.run(s.start, s.end)) << s.name << ": " << c.error;
		return calls;
	}
};

TEST_F(SsbdEntry, EverySiteIsTheBranchTheFlagsAndTheCallWithItsPatchRecords)
{
	// Each return to user space turns the mitigation off; each entry from it turns it on.
	int entries = 0, exits = 0;
	for (const site &s : sites) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(callback_at.count(s.start), 1u) << "the skipping branch is patched";
		auto calls = run(s, ARM64_SSBD_KERNEL, PSCI_CONDUIT_SMC, 1, 0);
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls[0].fn, 0x80007fffu);
		EXPECT_TRUE(calls[0].arg == 0 || calls[0].arg == 1) << calls[0];
		(calls[0].arg ? entries : exits)++;
	}
	EXPECT_EQ(exits, 1) << "ret_to_user";
	EXPECT_GE(entries, 6) << "the synchronous, IRQ and SError entries of both widths";
}

TEST_F(SsbdEntry, TheCallIsMadeOnlyWhereTheKernelTogglesAndTheTaskDidNotOptOut)
{
	constexpr uint64_t tif_ssbd = 1ull << TIF_SSBD;
	const struct {
		const char *what;
		int state;
		enum psci_conduit conduit;
		uint64_t required, flags;
		bool called, hvc;
	} cases[] = {
		{"the kernel toggles through SMC", ARM64_SSBD_KERNEL, PSCI_CONDUIT_SMC, 1, 0, true, false},
		{"the kernel toggles through HVC", ARM64_SSBD_KERNEL, PSCI_CONDUIT_HVC, 1, 0, true, true},
		{"this CPU needs no toggling", ARM64_SSBD_KERNEL, PSCI_CONDUIT_SMC, 0, 0, false, false},
		{"the task keeps the mitigation on", ARM64_SSBD_KERNEL, PSCI_CONDUIT_SMC, 1, tif_ssbd, false, false},
		{"the flags beside TIF_SSBD do not count", ARM64_SSBD_KERNEL, PSCI_CONDUIT_SMC, 1,
		 ~tif_ssbd, true, false},
		{"forced on: the firmware keeps it on", ARM64_SSBD_FORCE_ENABLE, PSCI_CONDUIT_SMC, 1, 0, false, false},
		{"forced off", ARM64_SSBD_FORCE_DISABLE, PSCI_CONDUIT_SMC, 1, 0, false, false},
		{"firmware without the workaround", ARM64_SSBD_UNKNOWN, PSCI_CONDUIT_SMC, 1, 0, false, false},
		{"not affected", ARM64_SSBD_MITIGATED, PSCI_CONDUIT_SMC, 1, 0, false, false},
	};
	ASSERT_FALSE(sites.empty());
	for (const site &s : sites) {
		for (const auto &c : cases) {
			SCOPED_TRACE(s.name + ": " + c.what);
			auto calls = run(s, c.state, c.conduit, c.required, c.flags);
			ASSERT_EQ(calls.size(), c.called ? 1u : 0u);
			if (c.called)
				EXPECT_EQ(calls[0].hvc, c.hvc);
		}
	}
}

} // namespace
