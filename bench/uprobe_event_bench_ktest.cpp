// What a uprobe event costs the probed call, in guest instructions under icount, one run:
// usr/uprobe_events.c's C routine ue_greet(text, number) traced by a uprobe event that
// fetches the number and the string ("a=%x1 s=+0(%x0):string") into the ring buffer,
// against the same call probed on the same instruction by a bare consumer. Each figure is the
// difference of runs of 2n and n calls per call, so the program's start and reaping drop out.
//   tools/qemu-run --image build/image/Image-test --ktest uprobe_event_bench --icount --smp 4
#include <ombri/fs.h>
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <ombri/uprobes.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"
#include "../fs/tests/exec_program.h"
#include "../kernel/events/tests/uprobe_program.h"
#include "../kernel/trace/trace_dynevent.h"
#include "../kernel/trace/trace_uprobe_local.h"

KTEST_INCBIN(uprobe_event_bench_a64, OMBRI_USR_DIR "/uprobe_events.a64.exec");

namespace {

constexpr const char *kPath = "/uprobe_event_bench";

int bare_hit(struct uprobe_consumer *, struct pt_regs *) { return 0; }

struct elf_shdr {
	u32 name, type;
	u64 flags, addr, offset, size;
	u32 link, info;
	u64 addralign, entsize;
};
struct elf_sym {
	u32 name;
	u8 info, other;
	u16 shndx;
	u64 value, size;
};
static_assert(sizeof(elf_shdr) == 64 && sizeof(elf_sym) == 24, "ELF64 layout");

// The address of a symbol of the program's symbol table, or 0.
unsigned long symbol_address(const char *elf, const char *name)
{
	const auto *eh = reinterpret_cast<const uprobe_program::elf_hdr *>(elf);
	const auto *sh = reinterpret_cast<const elf_shdr *>(elf + eh->shoff);
	for (unsigned i = 0; i < eh->shnum; i++) {
		if (sh[i].type != 2 /* SHT_SYMTAB */)
			continue;
		const char *strtab = elf + sh[sh[i].link].offset;
		const auto *syms = reinterpret_cast<const elf_sym *>(elf + sh[i].offset);
		for (u64 j = 0; j < sh[i].size / sizeof(elf_sym); j++)
			if (!strcmp(strtab + syms[j].name, name))
				return syms[j].value;
	}
	return 0;
}

// Guest instructions of one run of n calls of the routine.
u64 run(struct ktest *t, u64 n)
{
	u64 before = pmu_instructions();
	exec_program::results out;
	int status = exec_program::run_image(&out, kPath, uprobe_event_bench_a64, uprobe_event_bench_a64_end, n);
	u64 used = pmu_instructions() - before;
	KTEST_EXPECT_EQ(t, status, 0);
	return used;
}

u64 per_call(struct ktest *t, u64 n)
{
	run(t, 1);
	u64 once = run(t, n), twice = run(t, 2 * n);
	return twice > once ? (twice - once) / n : 0;
}

void traced_calls(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	int saved = randomize_va_space;
	randomize_va_space = 0;
	KTEST_EXPECT_EQ(t, exec_program::install(kPath, uprobe_event_bench_a64,
						 (size_t)(uprobe_event_bench_a64_end - uprobe_event_bench_a64)),
			0);
	struct file *f = filp_open(kPath, O_RDONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	loff_t offset = uprobe_program::file_offset(uprobe_event_bench_a64,
						    symbol_address(uprobe_event_bench_a64, "ue_greet"));
	KTEST_EXPECT(t, offset > 0);
	const u64 n = 200;

	struct uprobe_consumer bare = {bare_hit, nullptr, nullptr, nullptr};
	KTEST_EXPECT_EQ(t, uprobe_register(file_inode(f), offset, &bare), 0);
	u64 probed = per_call(t, n);
	uprobe_unregister(file_inode(f), offset, &bare);

	char place[64];
	snprintf(place, sizeof(place), "%s:0x%llx", kPath, (unsigned long long)offset);
	const char *def[] = {"p:uprobes/bench", place, "a=%x1", "s=+0(%x0):string"};
	KTEST_EXPECT_EQ(t, uprobe_event_parse_def(4, def), 0);
	KTEST_EXPECT_EQ(t, trace_set_clr_event("uprobes", "bench", 1), 0);
	u64 traced = per_call(t, n);
	KTEST_EXPECT_EQ(t, trace_set_clr_event("uprobes", "bench", 0), 0);
	char removal[] = "-:uprobes/bench";
	char *undef[] = {removal};
	KTEST_EXPECT_EQ(t, dynevent_release(1, undef, nullptr), 0);
	fput(f);
	randomize_va_space = saved;

	unsigned long long r = traced ? probed * 100 / traced : 0;
	printk("bench-row\tcall traced by a uprobe event with a number and a string (ours) against the bare "
	       "consumer (peer)\t%llu insns\t%llu insns\t%llu.%02llu\n",
	       (unsigned long long)traced, (unsigned long long)probed, r / 100, r % 100);
	KTEST_EXPECT(t, probed > 0 && traced > probed);
}

struct ktest_case uprobe_event_bench_cases[] = {
	KTEST_CASE(traced_calls),
	{},
};

} // namespace

KTEST_SUITE(uprobe_event_bench, uprobe_event_bench_cases);
