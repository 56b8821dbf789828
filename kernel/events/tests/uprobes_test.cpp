// Probe registration and breakpoint installation over a tmpfs file mapped into a process
// of the simulated machine: what each mapping holds at the probed place, which page backs
// it, the user reference counter, and the slot page's waiting. Instruction words come from
// llvm-mc.
#include "../../../mm/tests/tmpfs_fixture.h"
#include "../../../arch/arm64/tests/llvm_mc.h"

#include <ombri/mm_struct.h>
#include <ombri/swap.h>
#include <ombri/uprobes.h>

using namespace tmpfs_test;

namespace {

// The addresses are 256 MB apart and the longest mapping made here is two pages, so the mappings
// of one test never overlap.
constexpr unsigned long kCode = 0x10000000UL;   // the file's pages 0-1, read and execute
constexpr unsigned long kData = 0x20000000UL;   // the file's page 1, read and write, private
constexpr unsigned long kWrite = 0x30000000UL;  // the file's page 0, read and write, private
constexpr loff_t kFileSize = 3 * kPg;
constexpr loff_t kProbe = 8;                    // a NOP
constexpr loff_t kTrap = 16;                    // the breakpoint word already there
constexpr loff_t kExclusive = 20;               // LDXR
// The file offset is 0x1008. A mapping that starts at page 1 shows the counter at its base + 8,
// which is why the tests read kData + 8 and kWrite + 8.
constexpr loff_t kCounter = kPg + 8;            // the 16-bit reference counter

struct words {
	u32 nop, brk5, ldxr;
};

const words &insns()
{
	// The static local runs the assembler once, on the first call. The order of the three inputs
	// must match the order of the members of words.
	static words w = [] {
		std::vector<u32> v = assemble({{"nop", 0}, {"brk #5", 0}, {"ldxr x0, [x1]", 0}});
		return words{v[0], v[1], v[2]};
	}();
	return w;
}

// Gives the word's bytes as they lie in memory. user_word turns bytes back with memcpy, so file
// contents, user memory and these constants compare directly.
std::string word_bytes(u32 w) { return std::string((const char *)&w, 4); }

// The uprobe_consumer is embedded, not pointed to, because handler gets back to the counter from
// its address through container_of. The tests keep these objects on the stack, so each one has to
// be unregistered before its scope ends.
struct counting_consumer {
	struct uprobe_consumer uc = {};
	int hits = 0;
	static int handler(struct uprobe_consumer *self, struct pt_regs *)
	{
		container_of(self, counting_consumer, uc)->hits++;
		return 0;
	}
	static int ret_handler(struct uprobe_consumer *, unsigned long, struct pt_regs *) { return 0; }
	counting_consumer() { uc.handler = handler; }
};

// The probed file: page 0 all NOPs but a breakpoint and an exclusive load, page 1 a
// counter of 0 among 0x77 bytes, page 2 zeroes.
struct probed_file : tmpfs_file {
	explicit probed_file(struct vfsmount *mnt) : tmpfs_file(mnt, kFileSize)
	{
		// Page 0 becomes 1,024 NOP words. Each replace swaps four bytes for four, so the page
		// keeps its length and the words at 8 and 12 stay NOPs, next to the breakpoint at 16 and
		// the LDXR at 20.
		std::string page0;
		for (unsigned i = 0; i < kPg / 4; i++)
			page0 += word_bytes(insns().nop);
		page0.replace(kTrap, 4, word_bytes(insns().brk5));
		page0.replace(kExclusive, 4, word_bytes(insns().ldxr));
		EXPECT_EQ(write(0, page0), (ssize_t)kPg);
		std::string page1(kPg, '\x77');
		// These two bytes are the counter at kCounter. The 0x77 bytes around them would show a
		// write wider than 16 bits.
		page1[8] = page1[9] = 0;
		EXPECT_EQ(write(kPg, page1), (ssize_t)kPg);
	}
};

void uprobes_up()
{
	// The flag lasts across tests, so uprobes_init succeeds only once per run. A failed ASSERT
	// returns before the flag is set, and the next test tries again.
	static bool up;
	if (!up) {
		ASSERT_EQ(uprobes_init(), 0);
		up = true;
	}
}

long map_file(struct file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long pgoff)
{
	// pgoff counts pages, not bytes. The mapping is private, so a write through it changes the
	// process's copy and not the file. The result is the address or a negative error, so callers
	// compare it with the address they asked for.
	return (long)vm_mmap_pages(f, addr, len, prot, MAP_PRIVATE | MAP_FIXED, pgoff);
}

// The page mapped at addr now (faulting it in), or null.
struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
	struct page *page = nullptr;
	down_read(&mm->mmap_sem);
	// No FOLL_WRITE is passed, so looking at the page does not itself make a private copy and
	// change what the test measures.
	long got = get_user_pages_remote(nullptr, mm, addr, 1, FOLL_FORCE, &page, nullptr, nullptr);
	up_read(&mm->mmap_sem);
	if (got != 1)
		return nullptr;
	// The reference is dropped before returning, so it cannot upset the page_count checks. Callers
	// may compare the pointer or test its flags, but they do not own the page.
	put_page(page);
	return page;
}

u32 user_word(unsigned long addr)
{
	bool ok;
	std::string s = user_read(addr, 4, &ok);
	EXPECT_TRUE(ok) << std::hex << addr;
	u32 w;
	memcpy(&w, s.data(), 4);
	return w;
}

// The value is read as signed, so a counter that went one below zero (bytes ff ff) would show as
// -1 and not 65535.
int user_counter(unsigned long addr)
{
	std::string s = user_read(addr, 2);
	s16 v;
	memcpy(&v, s.data(), 2);
	return v;
}

// File pages are not in this count, so it goes up by one when a breakpoint write gives the process
// its own copy of a code page.
long anon_pages(struct mm_struct *mm) { return (long)get_mm_counter(mm, MM_ANONPAGES); }

template <typename Fn> void with_probed_file(Fn fn)
{
	in_process([&](struct mm_struct *mm) {
		uprobes_up();
		tmpfs_mount m;
		probed_file f(m.mnt);
		fn(mm, f);
		// The range 0x10000000 to 0x3fffffff covers all three test addresses, and holes in it are
		// allowed. It must go before the file and the mount are destroyed at the end of this
		// scope, because mappings hold the file.
		EXPECT_EQ(vm_munmap(kCode, 0x30000000UL), 0);
	});
}

TEST(UprobeRegister, SecondConsumerSharesTheProbeAndItsPage)
{
	with_probed_file([](struct mm_struct *mm, probed_file &f) {
		ASSERT_EQ(map_file(f.f, kCode, 2 * kPg, PROT_READ | PROT_EXEC, 0), (long)kCode);
		EXPECT_EQ(user_word(kCode + kProbe), insns().nop);
		EXPECT_EQ(anon_pages(mm), 0);
		// The file page's references: the cache's and the mapping's, and what we hold.
		struct page *file_page = find_get_page(f.mapping(), 0);
		ASSERT_NE(file_page, nullptr);
		// Draining here and again before the last check makes the two counts comparable. Otherwise
		// a reference held by the per-CPU list could be in the first count and gone from the
		// second.
		lru_add_drain();
		int file_refs = page_count(file_page);
		counting_consumer c1, c2;
		ASSERT_EQ(uprobe_register(f.inode(), kProbe, &c1.uc), 0);
		EXPECT_EQ(user_word(kCode + kProbe), insns().brk5);
		EXPECT_EQ(user_word(kCode + kProbe + 4), insns().nop) << "only the probed word changes";
		EXPECT_EQ(f.read(kProbe, 4), word_bytes(insns().nop)) << "the file keeps its instruction";
		EXPECT_EQ(anon_pages(mm), 1) << "a private copy of the page";
		EXPECT_TRUE(test_bit(MMF_HAS_UPROBES, &mm->flags));
		// No reference is kept on the copy. The pointer serves as an identity now, and for a look
		// at the count once the page is freed, which works because struct page outlives the page's
		// use.
		struct page *copy = page_at(mm, kCode);
		ASSERT_NE(copy, nullptr);
		EXPECT_TRUE(PageAnon(copy));

		ASSERT_EQ(uprobe_register(f.inode(), kProbe, &c2.uc), 0);
		EXPECT_EQ(page_at(mm, kCode), copy) << "the breakpoint is there: the page is not written again";
		EXPECT_EQ(anon_pages(mm), 1);

		// The remaining consumer keeps the breakpoint.
		uprobe_unregister(f.inode(), kProbe, &c1.uc);
		EXPECT_EQ(user_word(kCode + kProbe), insns().brk5);
		uprobe_unregister(f.inode(), kProbe, &c2.uc);
		EXPECT_EQ(user_word(kCode + kProbe), insns().nop);
		EXPECT_EQ(anon_pages(mm), 0) << "the restored copy equalled the file page";
		// page_at faults the address in again, and this time gets the file's own page.
		EXPECT_FALSE(PageAnon(page_at(mm, kCode)));
		// Writing and restoring took no reference that stayed: the copies are gone (once
		// the per-CPU list of new pages lets go of theirs).
		lru_add_drain();
		EXPECT_EQ(page_count(file_page), file_refs);
		EXPECT_EQ(page_count(copy), 0) << "the anonymous copy went back to the allocator";
		put_page(file_page);
	});
}

TEST(UprobeRegister, RefusedArguments)
{
	with_probed_file([](struct mm_struct *, probed_file &f) {
		counting_consumer good, none, ret_only;
		none.uc.handler = nullptr;
		ret_only.uc.handler = nullptr;
		ret_only.uc.ret_handler = counting_consumer::ret_handler;
		// Nothing is mapped in this test, so the arguments alone decide. That is why kProbe + 8,
		// which is kTrap, is accepted here though it is refused once the code is mapped. Offsets 9
		// and 10 are not multiples of 4. Counter offset 0x1009 is odd and refused, while 0x100a is
		// even and accepted.
		const struct {
			loff_t offset, ref_ctr;
			struct uprobe_consumer *uc;
			int want;
		} cases[] = {
			{kProbe, 0, &good.uc, 0},
			{kProbe + 2, 0, &good.uc, -EINVAL},
			{kProbe + 1, 0, &good.uc, -EINVAL},
			{kFileSize, 0, &good.uc, 0},          // at the end: nothing maps it yet
			{kFileSize + 4, 0, &good.uc, -EINVAL}, // beyond the end
			{kProbe, kCounter + 1, &good.uc, -EINVAL},
			{kProbe + 4, kCounter + 2, &good.uc, 0},
			{kProbe, 0, &none.uc, -EINVAL},
			{kProbe + 8, 0, &ret_only.uc, 0},
		};
		for (const auto &c : cases) {
			EXPECT_EQ(uprobe_register_refctr(f.inode(), c.offset, c.ref_ctr, c.uc), c.want)
				<< "offset " << c.offset << " ref_ctr " << c.ref_ctr;
			// good.uc serves several cases, so it must come off its probe before the next case
			// registers it again.
			if (!c.want)
				uprobe_unregister(f.inode(), c.offset, c.uc);
		}
	});
}

TEST(UprobeRegister, AnotherCounterOffsetAtTheSamePlace)
{
	with_probed_file([](struct mm_struct *, probed_file &f) {
		counting_consumer c1, c2;
		ASSERT_EQ(uprobe_register_refctr(f.inode(), kProbe, kCounter, &c1.uc), 0);
		// The call runs inside the capture, so the error code and the message come from the same
		// attempt. c2 is not left on the probe, which lets it register again below.
		std::string log = vfs_test::captured(
			[&] { EXPECT_EQ(uprobe_register_refctr(f.inode(), kProbe, kCounter + 2, &c2.uc), -EINVAL); });
		char want[200];
		snprintf(want, sizeof(want),
			 "ref_ctr_offset mismatch. inode: 0x%lx offset: 0x8 ref_ctr_offset(old): 0x1008 "
			 "ref_ctr_offset(new): 0x100a",
			 f.inode()->i_ino);
		EXPECT_NE(log.find(want), std::string::npos) << log;
		// The same offset again is the same probe.
		EXPECT_EQ(uprobe_register_refctr(f.inode(), kProbe, kCounter, &c2.uc), 0);
		uprobe_unregister(f.inode(), kProbe, &c2.uc);
		uprobe_unregister(f.inode(), kProbe, &c1.uc);
	});
}

TEST(UprobeRegister, InstructionsThatCannotBeProbed)
{
	with_probed_file([](struct mm_struct *mm, probed_file &f) {
		ASSERT_EQ(map_file(f.f, kCode, 2 * kPg, PROT_READ | PROT_EXEC, 0), (long)kCode);
		counting_consumer c;
		const struct {
			loff_t offset;
			int want;
		} cases[] = {
			{kTrap, -ENOTSUPP},
			{kExclusive, -EINVAL},
			{kTrap, -ENOTSUPP}, // the failure left nothing behind
		};
		for (const auto &t : cases) {
			// The file is mapped executable, so registration gets as far as checking the
			// instruction. The same consumer is used again after each refusal.
			EXPECT_EQ(uprobe_register(f.inode(), t.offset, &c.uc), t.want) << t.offset;
			// Still zero: the refusal comes before the page is copied.
			EXPECT_EQ(anon_pages(mm), 0) << t.offset;
		}
		// ENOTSUPP is a kernel-internal code, not the user-space ENOTSUP, so its number is pinned
		// here.
		EXPECT_EQ(-ENOTSUPP, -524);
		EXPECT_EQ(user_word(kCode + kExclusive), insns().ldxr);
	});
}

TEST(UprobeRegister, WritableMappingGetsNoBreakpointALaterExecutableOneDoes)
{
	with_probed_file([](struct mm_struct *mm, probed_file &f) {
		// This mapping has PROT_EXEC too, so it is the write permission that keeps the breakpoint
		// out. Registration still returns 0 with nothing written.
		ASSERT_EQ(map_file(f.f, kWrite, kPg, PROT_READ | PROT_WRITE | PROT_EXEC, 0), (long)kWrite);
		counting_consumer c;
		ASSERT_EQ(uprobe_register(f.inode(), kProbe, &c.uc), 0);
		EXPECT_EQ(user_word(kWrite + kProbe), insns().nop);
		EXPECT_FALSE(test_bit(MMF_HAS_UPROBES, &mm->flags));

		// Mapped later, executable: the mapping hook writes it.
		ASSERT_EQ(map_file(f.f, kCode, 2 * kPg, PROT_READ | PROT_EXEC, 0), (long)kCode);
		EXPECT_EQ(user_word(kCode + kProbe), insns().brk5);
		// Writing the breakpoint into the new mapping does not go back to the older writable one.
		EXPECT_EQ(user_word(kWrite + kProbe), insns().nop);
		EXPECT_TRUE(test_bit(MMF_HAS_UPROBES, &mm->flags));
		uprobe_unregister(f.inode(), kProbe, &c.uc);
		EXPECT_EQ(user_word(kCode + kProbe), insns().nop);
	});
}

TEST(UprobeUnregister, TheCopyStaysUnlessItEqualsTheFilePage)
{
	for (bool file_changed : {false, true}) {
		with_probed_file([&](struct mm_struct *mm, probed_file &f) {
			ASSERT_EQ(map_file(f.f, kCode, 2 * kPg, PROT_READ | PROT_EXEC, 0), (long)kCode);
			counting_consumer c;
			ASSERT_EQ(uprobe_register(f.inode(), kProbe, &c.uc), 0);
			// The write goes to the file's cached page, not to the process's copy. From then on
			// the two differ at byte 100, even with the NOP restored.
			if (file_changed)
				ASSERT_EQ(f.write(100, "x"), 1);
			uprobe_unregister(f.inode(), kProbe, &c.uc);
			EXPECT_EQ(user_word(kCode + kProbe), insns().nop) << file_changed;
			// With the file unchanged, the restored copy matches it and is dropped. With byte 100
			// changed, the copy has to stay. Offset 100 is the start of word 25, a NOP, so the
			// kept copy shows the first byte of a NOP there.
			EXPECT_EQ(anon_pages(mm), file_changed ? 1 : 0) << file_changed;
			// The copy keeps what the page held when the probe was written.
			EXPECT_EQ(user_read(kCode + 100, 1), file_changed ? word_bytes(insns().nop).substr(0, 1) : f.read(100, 1));
			EXPECT_EQ(PageAnon(page_at(mm, kCode)), file_changed);
		});
	}
}

TEST(UprobeRefCtr, UpOnInstallDownOnRemoval)
{
	with_probed_file([](struct mm_struct *, probed_file &f) {
		ASSERT_EQ(map_file(f.f, kCode, 2 * kPg, PROT_READ | PROT_EXEC, 0), (long)kCode);
		// The code mapping also covers page 1, but without write permission, so the counter is
		// kept in this mapping, at 0x20000008.
		ASSERT_EQ(map_file(f.f, kData, kPg, PROT_READ | PROT_WRITE, 1), (long)kData);
		counting_consumer c1, c2;
		EXPECT_EQ(user_counter(kData + 8), 0);
		ASSERT_EQ(uprobe_register_refctr(f.inode(), kProbe, kCounter, &c1.uc), 0);
		EXPECT_EQ(user_counter(kData + 8), 1);
		EXPECT_EQ(user_read(kData + 10, 1), "\x77") << "only the counter's two bytes";
		EXPECT_EQ(f.read(kCounter, 2), std::string(2, '\0')) << "the file keeps its zero";
		// A second consumer finds the breakpoint written: the counter counts breakpoints.
		ASSERT_EQ(uprobe_register_refctr(f.inode(), kProbe, kCounter, &c2.uc), 0);
		EXPECT_EQ(user_counter(kData + 8), 1);
		uprobe_unregister(f.inode(), kProbe, &c2.uc);
		EXPECT_EQ(user_counter(kData + 8), 1);
		uprobe_unregister(f.inode(), kProbe, &c1.uc);
		EXPECT_EQ(user_counter(kData + 8), 0);
	});
}

TEST(UprobeRefCtr, AnIncrementOwedToALaterDataMapping)
{
	with_probed_file([](struct mm_struct *, probed_file &f) {
		ASSERT_EQ(map_file(f.f, kCode, 2 * kPg, PROT_READ | PROT_EXEC, 0), (long)kCode);
		counting_consumer c;
		// Registration succeeds though no writable mapping of the counter exists yet. The
		// breakpoint goes in at once and only the increment waits.
		ASSERT_EQ(uprobe_register_refctr(f.inode(), kProbe, kCounter, &c.uc), 0);
		EXPECT_EQ(user_word(kCode + kProbe), insns().brk5);
		// A read-only mapping of the counter's page holds no counter.
		ASSERT_EQ(map_file(f.f, kWrite, kPg, PROT_READ, 1), (long)kWrite);
		EXPECT_EQ(user_counter(kWrite + 8), 0);
		ASSERT_EQ(map_file(f.f, kData, kPg, PROT_READ | PROT_WRITE, 1), (long)kData);
		EXPECT_EQ(user_counter(kData + 8), 1) << "paid when the data mapping appeared";
		uprobe_unregister(f.inode(), kProbe, &c.uc);
		// The late increment is matched by one decrement, so the count ends where it started.
		EXPECT_EQ(user_counter(kData + 8), 0);
	});
}

TEST(UprobeRefCtr, NeverBelowZero)
{
	with_probed_file([](struct mm_struct *, probed_file &f) {
		ASSERT_EQ(map_file(f.f, kCode, 2 * kPg, PROT_READ | PROT_EXEC, 0), (long)kCode);
		ASSERT_EQ(map_file(f.f, kData, kPg, PROT_READ | PROT_WRITE, 1), (long)kData);
		counting_consumer c;
		ASSERT_EQ(uprobe_register_refctr(f.inode(), kProbe, kCounter, &c.uc), 0);
		// Clears the 1 that registration added, so the decrement on removal would give -1.
		ASSERT_TRUE(user_write(kData + 8, std::string(2, '\0')));
		// The captured log is how this test sees the failure, as it gets no error code from
		// uprobe_unregister.
		std::string log = vfs_test::captured([&] { uprobe_unregister(f.inode(), kProbe, &c.uc); });
		EXPECT_NE(log.find("ref_ctr going negative. vaddr: 0x20000008, curr val: 0, delta: -1"), std::string::npos)
			<< log;
		EXPECT_NE(log.find("ref_ctr decrement failed for inode: "), std::string::npos) << log;
		EXPECT_EQ(user_counter(kData + 8), 0);
		// The breakpoint stayed, and so did the probe: a new consumer finds both, and
		// with the counter right again the probe goes.
		EXPECT_EQ(user_word(kCode + kProbe), insns().brk5);
		// The explicit length keeps the zero byte in the string; the two bytes are a little-endian
		// 1. Registering again finds the breakpoint in place and adds nothing, so the removal
		// takes the counter from 1 to 0.
		ASSERT_TRUE(user_write(kData + 8, std::string("\x01\x00", 2)));
		ASSERT_EQ(uprobe_register_refctr(f.inode(), kProbe, kCounter, &c.uc), 0);
		uprobe_unregister(f.inode(), kProbe, &c.uc);
		EXPECT_EQ(user_counter(kData + 8), 0);
		EXPECT_EQ(user_word(kCode + kProbe), insns().nop);
	});
}

TEST(UprobeSlots, TheNextTakerSleepsUntilASlotIsFreed)
{
	in_process([](struct mm_struct *mm) {
		uprobes_up();
		struct xol_area *area = xol_create_area(0);
		ASSERT_NE(area, nullptr);
		EXPECT_EQ(mm->uprobes_state.xol_area, area);
		EXPECT_EQ(area->base_vaddr & (kPg - 1), 0u);
		struct vm_area_struct *vma = find_vma(mm, area->base_vaddr);
		ASSERT_NE(vma, nullptr);
		EXPECT_EQ(vma->vm_end - vma->vm_start, kPg);
		// VM_WRITE is in the mask but not in the expected value, so the test also proves that user
		// code cannot write the slots. VM_DONTCOPY keeps the page out of a forked child.
		EXPECT_EQ(vma->vm_flags & (VM_EXEC | VM_DONTCOPY | VM_WRITE), VM_EXEC | VM_DONTCOPY);
		// Slot 0 is the trampoline's breakpoint.
		EXPECT_EQ(user_word(area->base_vaddr), insns().brk5);

		// The 1,023 free slots, in order.
		for (unsigned long n = 1; n < 1024; n++)
			ASSERT_EQ(xol_take_slot(area), area->base_vaddr + 4 * n);
		// Slots are 4 bytes, so a 4,096-byte page has 1,024, and by now all are taken. The result
		// is atomic because another task stores it.
		std::atomic<unsigned long> got{0};
		sim_task taker;
		taker.start(2, [&] { got = xol_take_slot(area); });
		settle();
		EXPECT_FALSE(taker.done()) << "no slot is free";
		// Not being done could also mean that the taker had not run yet. Its entry on the wait
		// queue shows that it is really asleep.
		EXPECT_EQ(queued_on(&area->wq), 1);

		// xol_free_slot finds the slot through current's utask, which the direct xol_take_slot
		// calls above did not set up. This one is made by hand to own slot 517, at base + 2068. As
		// the only free slot, it is the one the sleeper must get.
		struct uprobe_task *utask = (struct uprobe_task *)kzalloc(sizeof(*utask), GFP_KERNEL);
		current->utask = utask;
		utask->xol_vaddr = area->base_vaddr + 4 * 517;
		xol_free_slot(current);
		EXPECT_EQ(utask->xol_vaddr, 0u);
		// The taker has to finish before its result is read.
		ASSERT_TRUE(taker.finish());
		EXPECT_EQ(got.load(), area->base_vaddr + 4 * 517);
		// Releases the utask allocated above and clears the pointer, so current is not left with
		// freed memory.
		uprobe_free_utask(current);
		EXPECT_EQ(current->utask, nullptr);
	});
}

} // namespace
