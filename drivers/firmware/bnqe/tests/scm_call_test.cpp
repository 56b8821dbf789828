// The secure-world call transport over a firmware model on the host's SMC calling
// convention: the convention query, the encodings, resume, busy retry and status codes.
// The transport learns its convention once per boot, so each convention runs in a process
// of its own (the test's filter names it; see tests.cmake).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../../../kernel/locking/tests/sleepers.h"
#include <asm/host_mm.h>
#include <asm/host_smccc.h>
#include <asm/memory.h>
#include <ombri/bnqe_scm.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/unaligned.h>

namespace {

struct scm_firmware {
	int speaks = BNQE_SCM_CONV_ARM_64; // which query it answers
	int busy = 0;			   // busy answers before it serves
	int interrupts = 0;		   // interrupted answers (with tokens 100, 101, ...) first
	long status = 0;
	unsigned long results[3] = {0x11, 0x22, 0x33};
	std::vector<host_smccc_call> calls;
	std::vector<u64> ext; // the extended-argument buffer's entries as the firmware read them

	void handle(const host_smccc_call *c, arm_smccc_res *res, unsigned long *a6)
	{
		calls.push_back(*c);
		u32 fn = (u32)c->a[0];
		if ((fn & 0x3fffffff) == 0x02000601) { // the convention query
			bool wide = fn & (1U << 30);
			bool ok = (speaks == BNQE_SCM_CONV_ARM_64 && wide) || (speaks == BNQE_SCM_CONV_ARM_32 && !wide);
			*res = {ok ? 0UL : (unsigned long)-4L, ok ? 1UL : 0UL, 0, 0};
			return;
		}
		if (interrupts) {
			interrupts--;
			*a6 = 100 + calls.size();
			*res = {1, 0, 0, 0};
			return;
		}
		if (busy) {
			busy--;
			*res = {(unsigned long)-12L, 0, 0, 0};
			return;
		}
		if (speaks != BNQE_SCM_CONV_LEGACY && (c->a[1] & 0xf) > 4) {
			const u8 *p = (const u8 *)phys_to_virt(c->a[5]);
			for (int i = 0; i < 7; i++)
				ext.push_back(speaks == BNQE_SCM_CONV_ARM_32 ? get_unaligned_le32(p + 4 * i) : get_unaligned_le64(p + 8 * i));
		}
		if (speaks == BNQE_SCM_CONV_LEGACY && c->a[0] == 1) {
			// The command buffer: answer in its response header, results right after it.
			u8 *buf = (u8 *)phys_to_virt(c->a[2]);
			u32 resp = get_unaligned_le32(buf + 8);
			put_unaligned_le32(12, buf + resp + 4);
			for (int i = 0; i < 3; i++)
				put_unaligned_le32((u32)results[i], buf + resp + 12 + 4 * i);
			put_unaligned_le32(1, buf + resp + 8);
		}
		*res = {(unsigned long)status, results[0], results[1], results[2]};
	}
};

scm_firmware *fw;
void model(const host_smccc_call *c, arm_smccc_res *res, unsigned long *a6) { fw->handle(c, res, a6); }

// The firmware's device: it reads the extended-argument buffer through a DMA mapping, so
// it reaches all of memory and keeps the caches coherent.
u64 scm_dma_mask = ~0ULL;
struct device scm_device = [] {
	struct device d = {};
	d.init_name = "scm";
	d.dma_mask = &scm_dma_mask;
	d.coherent_dma_mask = ~0ULL;
	d.dma_coherent = true;
	return d;
}();
struct device *const scm_dev = &scm_device;

struct bnqe_scm_call_desc call(u32 svc, u32 cmd, u32 arginfo)
{
	struct bnqe_scm_call_desc d = {};
	d.service = svc;
	d.command = cmd;
	d.arginfo = arginfo;
	d.owner = BNQE_SCM_OWNER_SIP;
	for (int i = 0; i < BNQE_SCM_MAX_ARGS; i++)
		d.args[i] = 0x1000000000ULL + (u64)i;
	return d;
}

class Scm : public ::testing::Test {
protected:
	scm_firmware f;
	void SetUp() override
	{
		// The buffers handed to the firmware are mapped for it: memory the way boot has it.
		static bool memory_up;
		if (!memory_up) {
			memory_up = true;
			host_mm_init(0x80000000, 64 << 20);
			kmem_cache_init();
		}
		const char *conv = std::getenv("SCM_CONVENTION");
		f.speaks = conv ? std::atoi(conv) : BNQE_SCM_CONV_ARM_64;
		fw = &f;
		host_smccc_firmware = model;
		bnqe_scm_query_convention();
		ASSERT_EQ(bnqe_scm_convention(), f.speaks);
		f.calls.clear();
	}
	void TearDown() override { host_smccc_firmware = nullptr; }
	bool wide() const { return f.speaks == BNQE_SCM_CONV_ARM_64; }
};

TEST_F(Scm, ConventionAndEncoding)
{
	if (f.speaks == BNQE_SCM_CONV_LEGACY) {
		// The command buffer: header, arguments truncated to 32 bits, results from the
		// response.
		auto d = call(0x12, 0x405, BNQE_SCM_ARGS(2));
		EXPECT_EQ(bnqe_scm_issue(scm_dev, &d), 0);
		ASSERT_EQ(f.calls.size(), 1u);
		EXPECT_EQ(f.calls[0].a[0], 1u);
		EXPECT_EQ(d.results[0], 0x11u);
		EXPECT_EQ(d.results[2], 0x33u);
		// The atomic register form: its own identifier, the raw firmware status.
		f.status = -4;
		d = call(0x12, 0x405, BNQE_SCM_ARGS(2));
		EXPECT_EQ(bnqe_scm_issue_atomic(scm_dev, &d), -4);
		EXPECT_EQ((u32)f.calls[1].a[0], (0x12u << 22) | (0x5u << 12) | 0x200 | 0x20 | 2);
		EXPECT_EQ(f.calls[1].a[2], 0x1000000000ULL);
		EXPECT_EQ(f.calls[1].a[4], 0u);
		// Without the device there is nowhere to put the buffer.
		EXPECT_EQ(bnqe_scm_issue(nullptr, &d), -EPROBE_DEFER);
		return;
	}
	auto d = call(0x1ff, 0x3ab, BNQE_SCM_ARGS(3) | BNQE_SCM_ARG_TYPE(1, BNQE_SCM_RW));
	d.owner = 0x43; // only six bits reach the identifier
	EXPECT_EQ(bnqe_scm_issue(scm_dev, &d), 0);
	ASSERT_EQ(f.calls.size(), 1u);
	const u32 slow = (wide() ? 0x40000000u : 0) | (0x03u << 24) | (0xffu << 8) | 0xab;
	EXPECT_EQ((u32)f.calls[0].a[0], slow);
	EXPECT_EQ(f.calls[0].a[1], d.arginfo);
	EXPECT_EQ(f.calls[0].a[2], 0x1000000000ULL);
	EXPECT_EQ(f.calls[0].a[5], 0x1000000003ULL);
	EXPECT_EQ(f.calls[0].a[6], 0u);
	EXPECT_EQ(f.calls[0].a[7], 0u);
	EXPECT_EQ(d.results[0], 0x11u);
	EXPECT_EQ(d.results[1], 0x22u);
	EXPECT_EQ(d.results[2], 0x33u);
	EXPECT_EQ(bnqe_scm_issue_atomic(scm_dev, &d), 0);
	EXPECT_EQ((u32)f.calls[1].a[0], slow | 0x80000000u);

	// Fifteen arguments by the count: the buffer holds the fourth to the tenth, in the
	// convention's width.
	f.ext.clear();
	d = call(1, 2, 0xffffffff);
	EXPECT_EQ(bnqe_scm_issue(scm_dev, &d), 0);
	std::vector<u64> want;
	for (int i = 3; i < 10; i++)
		want.push_back(wide() ? 0x1000000000ULL + (u64)i : (u64)i);
	EXPECT_EQ(f.ext, want);
	size_t before = f.calls.size();
	EXPECT_EQ(bnqe_scm_issue(nullptr, &d), -EPROBE_DEFER);
	EXPECT_EQ(f.calls.size(), before);
}

TEST_F(Scm, StatusesBecomeErrorNumbers)
{
	const struct {
		long status;
		int err;
	} cases[] = {{0, 0}, {-1, -EIO}, {-2, -EINVAL}, {-3, -EINVAL}, {-4, -EOPNOTSUPP}, {-5, -ENOMEM}, {-6, -EINVAL},
		     {-11, -EINVAL}, {-13, -EINVAL}, {7, -EINVAL}, {0x100000000L, 0}};
	for (auto &c : cases) {
		f.status = c.status;
		auto d = call(3, 4, BNQE_SCM_ARGS(1));
		EXPECT_EQ(bnqe_scm_issue(scm_dev, &d), c.err) << c.status;
	}
}

// An interrupted call is resumed with function 1 and the firmware's token in word 6, the
// other words as first issued.
TEST_F(Scm, InterruptedCallsResume)
{
	if (f.speaks == BNQE_SCM_CONV_LEGACY)
		GTEST_SKIP() << "the command buffer is re-issued as it is";
	f.interrupts = 2;
	auto d = call(3, 4, BNQE_SCM_ARGS(2));
	EXPECT_EQ(bnqe_scm_issue(scm_dev, &d), 0);
	ASSERT_EQ(f.calls.size(), 3u);
	EXPECT_EQ(f.calls[0].a[6], 0u);
	for (int i = 1; i < 3; i++) {
		EXPECT_EQ(f.calls[i].a[0], 1u);
		EXPECT_EQ(f.calls[i].a[6], 100u + (unsigned)i);
		for (int w : {1, 2, 3, 4, 5, 7})
			EXPECT_EQ(f.calls[i].a[w], f.calls[0].a[w]) << i << " " << w;
	}
}

// A firmware busy 25 times: a sleeping call issues 22 times, a no-retry or atomic call once,
// and each gets -EBUSY.
TEST_F(Scm, BusyFirmwareIsRetried)
{
	if (f.speaks == BNQE_SCM_CONV_LEGACY)
		GTEST_SKIP() << "the command buffer is not retried";
	int ret = 0;
	f.busy = 25;
	sim_task t;
	t.start(1, [&] {
		auto d = call(3, 4, BNQE_SCM_ARGS(1));
		ret = bnqe_scm_issue(scm_dev, &d);
	});
	ASSERT_TRUE(t.finish_ticking());
	EXPECT_EQ(ret, -EBUSY);
	EXPECT_EQ(f.calls.size(), 22u);
	for (int mode = 0; mode < 2; mode++) {
		f.calls.clear();
		f.busy = 25;
		auto d = call(3, 4, BNQE_SCM_ARGS(1));
		EXPECT_EQ(mode ? bnqe_scm_issue_atomic(scm_dev, &d) : bnqe_scm_issue_noretry(scm_dev, &d), -EBUSY);
		EXPECT_EQ(f.calls.size(), 1u);
	}
	// Busy a few times only: the call gets through.
	f.calls.clear();
	f.busy = 3;
	sim_task u;
	u.start(1, [&] {
		auto d = call(3, 4, BNQE_SCM_ARGS(1));
		ret = bnqe_scm_issue(scm_dev, &d);
	});
	ASSERT_TRUE(u.finish_ticking());
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(f.calls.size(), 4u);
}

} // namespace
