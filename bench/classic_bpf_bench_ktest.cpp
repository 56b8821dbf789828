// Guest instructions under icount, one run: the classic program libpcap compiles for "ip and
// tcp dst port 80", translated and compiled by the kernel and run on a socket buffer per
// frame, against libpcap's own interpreter (`bpf_filter()` of Debian's arm64 libpcap.a,
// linked into the test image) over the same 1,000 scapy-made frames; both give each frame
// the same verdict.
//   python3 tools/qemu-run --image build/image/Image-test --ktest classic_bpf_bench --smp 1 --icount
#include <ombri/bpf.h>
#include <ombri/filter.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <uapi/ombri/filter.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"
#include OMBRI_CLASSIC_BENCH_DATA

// libpcap's interpreter, built for user space: it may use x18, which the kernel keeps its
// shadow call stack pointer in, so it is reached through a trampoline that saves x18 and
// holds preemption off, as arch/arm64/lib/libcall.S does for the other libraries. Its
// default case for an unknown opcode calls abort(), which only the test image provides.
extern "C" unsigned int bpf_filter(const struct sock_filter *pc, const unsigned char *p, unsigned int wirelen,
				   unsigned int buflen);
extern "C" unsigned int libcall_bpf_filter(const struct sock_filter *pc, const unsigned char *p, unsigned int wirelen,
					   unsigned int buflen);
extern "C" __noreturn void abort(void) { panic("libpcap's interpreter met an opcode it does not know"); }
__asm__(".text\n"
	".balign 4\n"
	".globl libcall_bpf_filter\n"
	".type libcall_bpf_filter, %function\n"
	"libcall_bpf_filter:\n"
	"	stp x29, x30, [sp, #-64]!\n"
	"	mov x29, sp\n"
	"	str x18, [sp, #16]\n"
	"	stp x0, x1, [sp, #24]\n"
	"	stp x2, x3, [sp, #40]\n"
	"	bl libcall_enter\n"
	"	ldp x0, x1, [sp, #24]\n"
	"	ldp x2, x3, [sp, #40]\n"
	"	bl bpf_filter\n"
	"	ldr x18, [sp, #16]\n"
	"	str x0, [sp, #24]\n"
	"	bl libcall_exit\n"
	"	ldr x0, [sp, #24]\n"
	"	ldp x29, x30, [sp], #64\n"
	"	ret\n"
	".size libcall_bpf_filter, . - libcall_bpf_filter\n");

namespace {

using namespace classic_bench;

template <typename F> u64 count(F fn)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 before = pmu_instructions();
	fn();
	u64 after = pmu_instructions();
	local_irq_restore(flags);
	return after - before;
}

void compiled_against_libpcap(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	struct sock_fprog_kern fprog = {(u16)ARRAY_SIZE(program), (struct sock_filter *)program};
	struct bpf_prog *prog = nullptr;
	KTEST_EXPECT_EQ(t, bpf_prog_create(&prog, &fprog), 0);
	if (!prog)
		return;
	KTEST_EXPECT(t, prog->jited);
	auto **skbs = (struct sk_buff **)kcalloc(kFrames, sizeof(struct sk_buff *), GFP_KERNEL);
	auto *ours_verdict = (u32 *)kcalloc(kFrames, sizeof(u32), GFP_KERNEL);
	auto *peer_verdict = (u32 *)kcalloc(kFrames, sizeof(u32), GFP_KERNEL);
	KTEST_EXPECT(t, skbs && ours_verdict && peer_verdict);
	unsigned int start = 0, matched = 0;
	for (unsigned int i = 0; skbs && i < kFrames; start = frame_end[i], i++) {
		unsigned int len = frame_end[i] - start;
		skbs[i] = alloc_skb(len, GFP_KERNEL);
		KTEST_EXPECT(t, skbs[i]);
		if (!skbs[i])
			break;
		memcpy(skb_put(skbs[i], len), frame_bytes + start, len);
		skb_reset_mac_header(skbs[i]);
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	u64 ours = count([&] {
		for (unsigned int i = 0; i < kFrames; i++)
			ours_verdict[i] = BPF_PROG_RUN(prog, skbs[i]);
	});
	u64 peer = count([&] {
		unsigned int from = 0;
		for (unsigned int i = 0; i < kFrames; from = frame_end[i], i++)
			peer_verdict[i] = libcall_bpf_filter(program, frame_bytes + from, frame_end[i] - from,
							     frame_end[i] - from);
	});
	for (unsigned int i = 0; i < kFrames; i++) {
		if (ours_verdict[i] != peer_verdict[i])
			ktest_fail(t, __FILE__, __LINE__, "frame %u: %u against libpcap's %u", i, ours_verdict[i],
				   peer_verdict[i]);
		matched += ours_verdict[i] != 0;
	}
	// The frames are a mix: some match, most do not.
	KTEST_EXPECT(t, matched > 0 && matched < kFrames);
	ours /= kFrames;
	peer /= kFrames;
	printk("bench-row\tclassic filter \"ip and tcp dst port 80\" per frame, compiled vs libpcap's bpf_filter\t"
	       "%llu insns\t%llu insns\t%llu.%02llu\n",
	       (unsigned long long)ours, (unsigned long long)peer, (unsigned long long)(ours ? peer / ours : 0),
	       (unsigned long long)(ours ? peer * 100 / ours % 100 : 0));
	for (unsigned int i = 0; skbs && i < kFrames; i++)
		kfree_skb(skbs[i]);
	kfree(skbs);
	kfree(ours_verdict);
	kfree(peer_verdict);
	bpf_prog_destroy(prog);
}

const struct ktest_case classic_bpf_bench_cases[] = {
	KTEST_CASE(compiled_against_libpcap),
	{},
};

} // namespace

KTEST_SUITE(classic_bpf_bench, classic_bpf_bench_cases);
