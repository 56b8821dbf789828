// System-call filters from outside: a classic program of 1 to 64 instructions goes through
// program creation from user memory with the filter checker. A refused program gets -EINVAL
// and leaves nothing behind (the checks allocate nothing, no image stays); an accepted one, translated and
// compiled, runs on the test interpreter and on the A64 interpreter over the input's call
// record, and both must give the verdict of the tests' own classic interpreter. The record
// is an exact 64-byte allocation and the compiled code may touch only it and its stack, so
// a load outside the record or the 16 scratch words is caught.
//
// Input: [0] instruction count (1..64), then 8 bytes per instruction, then up to 64 bytes
// of the call record (the rest zero).
#include "../../arch/arm64/tests/a64_interp.h"

#include <cstring>
#include <random>
#include <vector>

#include "../../fs/tests/vfs_fixture.h"
#include "fuzz_kernel.h"

#include "../../arch/arm64/tests/bpf_jit_run.h"
#include "../../kernel/bpf/tests/bpf_interp.h"
#include "../../kernel/tests/seccomp_reference.h"
#include <asm/uaccess.h>
#include <ombri/filter.h>
#include <ombri/rcupdate.h>
#include <ombri/seccomp.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>

namespace {

using seccomp_reference::create;

// A program is freed by an unbound work item a moment after its release.
void release_settle()
{
	for (int i = 0; i < 2; i++) {
		rcu_barrier();
		flush_workqueue(system_unbound_wq);
	}
	vm_unmap_aliases();
}

void one_input(const uint8_t *data, size_t size, unsigned n)
{
	std::vector<struct sock_filter> prog(n);
	memcpy(prog.data(), data + 1, 8 * (size_t)n);
	// The reference runs the program as given; the kernel's copy is rewritten in place.
	const std::vector<struct sock_filter> orig = prog;
	long images_before = atomic_long_read(&bpf_jit_current);
	// The checks allocate nothing and decide alone. (The program objects come from vmalloc
	// and the per-CPU area, whose page counts move with the host's background work, so of
	// them only the images are counted.)
	bool refuse;
	{
		fuzz::heap_watch watch;
		std::vector<struct sock_filter> copy = orig;
		refuse = classic_prog_check(copy.data(), n) != 0 || seccomp_check_filter(copy.data(), n) != 0;
		watch.check();
	}
	struct bpf_prog *fp = nullptr;
	int err = create(prog, &fp);
	if (err) {
		FUZZ_CHECK_MSG(err == -EINVAL, "a refused filter gave %d", err);
		FUZZ_CHECK_MSG(refuse, "a filter the checks accept was refused");
		FUZZ_CHECK(fp == nullptr);
		release_settle();
		FUZZ_CHECK(atomic_long_read(&bpf_jit_current) == images_before);
		return;
	}
	FUZZ_CHECK_MSG(!refuse, "a filter the checks refuse was accepted");
	FUZZ_CHECK(fp && fp->jited);
	auto *sd = (struct seccomp_data *)kzalloc(sizeof(struct seccomp_data), GFP_KERNEL);
	FUZZ_CHECK(sd);
	size_t rest = size - 1 - 8 * (size_t)n;
	memcpy(sd, data + 1 + 8 * n, rest < sizeof(*sd) ? rest : sizeof(*sd));
	bool bad = false;
	u32 want = seccomp_reference::run(orig, *sd, &bad);
	FUZZ_CHECK_MSG(!bad, "an accepted filter does what the checker should have refused");
	// A shift by X of 32 or more has no one meaning; both forms must still agree.
	bool comparable = true;
	for (const auto &f : orig)
		if (f.code == (BPF_ALU | BPF_LSH | BPF_X) || f.code == (BPF_ALU | BPF_RSH | BPF_X))
			comparable = false;
	bpf_test::interp vm;
	u32 got = (u32)vm.run(fp, sd);
	FUZZ_CHECK_MSG(!vm.error, "interpreter: %s", vm.error);
	bpf_jit_test::machine m;
	u64 r0 = 0;
	bool ok = m.run(fp, sd, sizeof(*sd), &r0);
	FUZZ_CHECK_MSG(ok, "compiled code: %s", m.error.c_str());
	FUZZ_CHECK_MSG((u32)r0 == got, "compiled %#x, interpreted %#x", (u32)r0, got);
	if (comparable)
		FUZZ_CHECK_MSG(got == want, "verdict %#x, reference %#x", got, want);
	bpf_prog_destroy(fp);
	kfree(sd);
	release_settle();
	FUZZ_CHECK_MSG(atomic_long_read(&bpf_jit_current) == images_before, "image left: %ld",
		       atomic_long_read(&bpf_jit_current));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	vfs_test::run_in_task([] {
		bpf_jit_limit_init();
		// The first programs map vmalloc's tables and take per-CPU room for good.
		std::vector<struct sock_filter> warm = {{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}};
		std::vector<struct sock_filter> refused = {{BPF_LD | BPF_H | BPF_ABS, 0, 0, 0}, {BPF_RET | BPF_A, 0, 0, 0}};
		for (int i = 0; i < 4; i++) {
			struct bpf_prog *fp;
			FUZZ_CHECK(create(warm, &fp) == 0);
			bpf_prog_destroy(fp);
			FUZZ_CHECK(create(refused, &fp) == -EINVAL);
			release_settle();
		}
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	unsigned n = data[0];
	if (n == 0 || n > 64 || size < 1 + 8 * (size_t)n)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size, n); });
	return 0;
}
