// Classic programs from outside: the checker, then the translation and a run on the test
// interpreter over a packet split between head and a page fragment. An accepted program
// must translate (its two passes agreeing), every translated jump must land inside the
// program, the run must read nothing outside the packet (the sanitizer sees a stray read)
// and, for programs libpcap's interpreter defines the same way (no ancillary or negative
// loads, no indirect loads whose sum may wrap negative, no shifts by X), the verdict must
// equal libpcap's. Nothing may leak: the checker and translator touch the slab only, the
// program's image must be gone after its release.
//
// Input: [0..1] instruction count (little-endian, up to 4096), [2] head bytes of the packet,
// then 8 bytes per instruction, then the packet.
#include <dlfcn.h>

#include <vector>

#include "fuzz_kernel.h"

#include <asm/host.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>

#include "../../kernel/bpf/tests/bpf_interp.h"
#include "../../net/core/tests/classic_calls.h"
#include <ombri/filter.h>
#include <ombri/flow_dissector.h>
#include <ombri/netdevice.h>
#include <ombri/mm.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>

namespace {

bool booted;
unsigned int (*pcap_filter)(const struct sock_filter *, const unsigned char *, unsigned int, unsigned int);

u64 call_routine(s32 imm, u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	u64 ret = 0;
	if (!classic_test::call_routine(imm, r1, r2, r3, r4, r5, &ret))
		FUZZ_CHECK_MSG(false, "call of an unknown routine %d", imm);
	return ret;
}

// The device an odd-headed packet arrives on (the device loads read it; an even-headed packet
// has none, which ends such a program).
struct net_device fuzz_dev;

// A program's last release queues its freeing, and no workers run here: run it now (once:
// it frees the record the work item sits in).
void destroy(struct bpf_prog *fp, bool last = true)
{
	struct work_struct *work = &fp->aux->work;
	bpf_prog_destroy(fp);
	if (cancel_work_sync(work))
		work->func(work);
	FUZZ_CHECK_MSG(!last || atomic_long_read(&bpf_jit_current) == 0, "image left: %ld", atomic_long_read(&bpf_jit_current));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return -1;
	if (!booted) {
		host_workqueue_early();
		fuzz::boot_slab();
		skb_init();
		fuzz::quiet_console();
		bpf_jit_limit_init();
		if (void *h = dlopen("libpcap.so.0.8", RTLD_NOW))
			pcap_filter = (decltype(pcap_filter))dlsym(h, "bpf_filter");
		FUZZ_CHECK_MSG(pcap_filter, "libpcap's interpreter is missing");
		// Programs and their images come from vmalloc: map the largest before the first
		// input is watched, twice, so that the page tables and spare records exist, and
		// purge freed areas after each input.
		for (int round = 0; round < 2; round++) {
			// The longest translation: a byte-and-shift load of a far offset, 4095 times.
			std::vector<struct sock_filter> big(BPF_MAXINSNS, {BPF_LDX | BPF_B | BPF_MSH, 0, 0, 40000});
			big.back() = {BPF_RET | BPF_A, 0, 0, 0};
			struct sock_fprog_kern fprog = {BPF_MAXINSNS, big.data()};
			struct bpf_prog *fp = nullptr;
			FUZZ_CHECK(bpf_prog_create(&fp, &fprog) == 0);
			destroy(fp);
			vm_unmap_aliases();
		}
		// Each program takes per-CPU statistics, and the per-CPU area grows a page at a time
		// as its free space fragments (and is given back only by a worker that does not run
		// here): populate it for many programs at once first.
		{
			struct sock_filter ret = {BPF_RET | BPF_K, 0, 0, 0};
			struct sock_fprog_kern fprog = {1, &ret};
			struct bpf_prog *many[256];
			for (auto &p : many)
				FUZZ_CHECK(bpf_prog_create(&p, &fprog) == 0);
			for (auto *p : many)
				destroy(p, p == many[255]);
			vm_unmap_aliases();
		}
		// The random ancillary load seeds its state once, the first time it is translated.
		bpf_user_rnd_init_once();
		flow_dissectors_setup();
		booted = true;
	}
	unsigned n = (unsigned)(data[0] | data[1] << 8);
	if (n == 0 || n > BPF_MAXINSNS || size < 3 + 8 * (size_t)n)
		return -1;
	std::vector<struct sock_filter> prog(n);
	memcpy(prog.data(), data + 3, 8 * (size_t)n);
	const u8 *pkt = data + 3 + 8 * (size_t)n;
	size_t pkt_len = size - 3 - 8 * (size_t)n;
	if (pkt_len > 3000)
		return -1;

	// The checker and both translation passes, watched for leaks: they use the slab only. (The
	// program objects below come from vmalloc and the per-CPU area, whose page counts move
	// with the host's background work, so only their images are counted.)
	{
		fuzz::heap_watch watch;
		if (classic_prog_check(prog.data(), n) != 0) {
			watch.check();
			return 0;
		}
		int err;
		{
			int new_len = 0;
			bool seen = false;
			err = classic_prog_convert(prog.data(), (int)n, nullptr, &new_len, &seen);
			if (err == 0) {
				auto *out = (struct bpf_prog *)kzalloc(bpf_prog_size((unsigned)new_len), GFP_KERNEL);
				FUZZ_CHECK(out);
				out->len = (u32)new_len;
				err = classic_prog_convert(prog.data(), (int)n, out, &new_len, &seen);
				kfree(out);
			}
		}
		watch.check();
		FUZZ_CHECK_MSG(err == 0, "an accepted program did not translate: %d", err);
	}
	bool comparable = true;
	for (const auto &f : prog) {
		bool abs = f.code == (BPF_LD | BPF_W | BPF_ABS) || f.code == (BPF_LD | BPF_H | BPF_ABS) ||
			   f.code == (BPF_LD | BPF_B | BPF_ABS) || f.code == (BPF_LDX | BPF_B | BPF_MSH);
		if ((abs && f.k >= 0x80000000u) || BPF_MODE(f.code) == BPF_IND ||
		    f.code == (BPF_ALU | BPF_LSH | BPF_X) || f.code == (BPF_ALU | BPF_RSH | BPF_X))
			comparable = false;
	}
	struct sock_fprog_kern fprog = {(u16)n, prog.data()};
	struct bpf_prog *fp = nullptr;

	{
		int err = bpf_prog_create(&fp, &fprog);
		FUZZ_CHECK_MSG(err == 0, "an accepted program did not translate: %d", err);
		for (u32 pc = 0; pc < fp->len; pc++) {
			const struct bpf_insn &in = fp->insnsi[pc];
			u8 op = BPF_OP(in.code);
			if (BPF_CLASS(in.code) != BPF_JMP || op == BPF_CALL || op == BPF_EXIT)
				continue;
			long t = (long)pc + 1 + in.off;
			FUZZ_CHECK_MSG(t >= 0 && t < (long)fp->len, "jump at %u to %ld of %u", pc, t, fp->len);
		}

		// The packet: its first data[2] bytes in the head, the rest in one page fragment.
		size_t head = data[2] < pkt_len ? data[2] : pkt_len;
		struct sk_buff *skb = alloc_skb((unsigned)head + 16, GFP_KERNEL);
		FUZZ_CHECK(skb);
		skb_reserve(skb, 16);
		skb_put_data(skb, pkt, (unsigned)head);
		if (pkt_len > head) {
			struct page *page = alloc_pages(GFP_KERNEL, 0);
			FUZZ_CHECK(page);
			size_t rest = pkt_len - head;
			memcpy(page_address(page), pkt + head, rest);
			skb_add_rx_frag(skb, 0, page, 0, (int)rest, PAGE_SIZE);
		}
		fuzz_dev.ifindex = 3;
		fuzz_dev.type = 1;
		skb->dev = data[2] & 1 ? &fuzz_dev : nullptr;
		bpf_test::interp vm;
		vm.call = call_routine;
		u32 got = (u32)vm.run(fp, skb);
		FUZZ_CHECK_MSG(!vm.error, "interpreter: %s", vm.error);
		if (comparable) {
			u32 want = pcap_filter(prog.data(), pkt, (unsigned)pkt_len, (unsigned)pkt_len);
			FUZZ_CHECK_MSG(got == want, "verdict %#x, libpcap %#x", got, want);
		}
		skb->dev = nullptr;
		kfree_skb(skb);
		destroy(fp);
	}
	vm_unmap_aliases();
	return 0;
}
