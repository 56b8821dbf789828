// The verifier on the real processor: the shared table of programs through bpf_check as a
// privileged and as an unprivileged loader, each verdict and each log byte as on the host.
// The log goes to a user buffer in an address space of the suite's own.
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/crc32.h>
#include <ombri/ktest.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/capability.h>

#include "../../../mm/tests/own_address_space.h"
#include "verifier_cases.h"

namespace {

// A fixed user address that shared_table maps at exactly this place; bpf_check gets it as
// attr.log_buf.
constexpr unsigned long kLogAddr = 0x20000000UL;
constexpr u32 kLogSize = 1 << 16;

// Loads one row and brings its log back into the kernel buffer log, which must hold kLogSize
// bytes. A set-up failure returns through the same int as a verdict, and *log_len is written only
// after the copy has worked.
int run_case(const verifier_cases::vcase &c, char *log, u32 *log_len)
{
	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(c.len), 0);
	if (!prog)
		return -ENOMEM;
	prog->len = c.len;
	prog->type = verifier_test::kWritable;
	memcpy(prog->insnsi, c.insns, c.len * sizeof(struct bpf_insn));
	union bpf_attr attr = {};
	attr.prog_type = prog->type;
	attr.insn_cnt = c.len;
	attr.log_level = c.level;
	attr.log_size = kLogSize;
	attr.log_buf = kLogAddr;
	attr.prog_flags = c.flags;
	// The zeros let strnlen find the end of the log, and keep a longer log of the previous row
	// from showing behind a shorter one.
	if (clear_user((void __user *)kLogAddr, kLogSize))
		return -EFAULT;
	int ret;
	if (c.priv) {
		ret = bpf_check(&prog, &attr, nullptr);
	} else {
		struct cred *unpriv = prepare_creds();
		if (!unpriv)
			return -ENOMEM;
		// The capability is dropped from a prepared copy, so the task's own credentials stay as
		// they were. The override has to be reverted before the copy's reference is put.
		cap_lower(unpriv->cap_effective, CAP_SYS_ADMIN);
		const struct cred *old = override_creds(unpriv);
		ret = bpf_check(&prog, &attr, nullptr);
		revert_creds(old);
		put_cred(unpriv);
	}
	// bpf_check takes the address of prog and may change it, so the free uses the pointer as the
	// check left it.
	__bpf_prog_free(prog);
	if (copy_from_user(log, (const void __user *)kLogAddr, kLogSize))
		return -EFAULT;
	*log_len = (u32)strnlen(log, kLogSize);
	return ret;
}

void shared_table(struct ktest *t)
{
	own_address_space as;
	KTEST_EXPECT_EQ(t, own_address_space::map_anon(kLogAddr, kLogSize), (long)kLogAddr);
	char *log = (char *)kvmalloc(kLogSize, GFP_KERNEL);
	KTEST_EXPECT(t, log != nullptr);
	if (!log)
		return;
	// The ops table is global: the entry is swapped only after the early return above and put back
	// once the last row has run.
	const struct bpf_verifier_ops *saved = bpf_verifier_ops_table[verifier_test::kWritable];
	bpf_verifier_ops_table[verifier_test::kWritable] = &verifier_test::test_ops;
	for (const auto &c : verifier_cases::cases) {
		u32 len = 0;
		int ret = run_case(c, log, &len);
		u32 crc = crc32_le(0, (const unsigned char *)log, len);
		if (ret != c.ret || len != c.log_len || crc != c.log_crc)
			ktest_fail(t, __FILE__, __LINE__, "%s: verdict %d, log of %u bytes with crc 0x%08x; expected %d, %u, 0x%08x",
				   c.name, ret, len, crc, c.ret, c.log_len, c.log_crc);
	}
	bpf_verifier_ops_table[verifier_test::kWritable] = saved;
	kvfree(log);
}

const struct ktest_case bpf_verifier_cases[] = {
	KTEST_CASE(shared_table),
	{},
};

} // namespace

KTEST_SUITE(bpf_verifier, bpf_verifier_cases);
