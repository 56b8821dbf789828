// Core dumps on the host: the names core_pattern expands to, the output primitives over a
// seekable file and a pipe, which bytes of which areas the filter selects, and the ELF
// writer over a small address space of the test's own.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "pipe_fixture.h"
#include "../../mm/tests/tmpfs_fixture.h"

#include <ombri/binfmts.h>
#include <ombri/coredump.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mm_types.h>
#include <ombri/mman.h>
#include <ombri/nsproxy.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/sched_coredump.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/sysctl.h>
#include <ombri/utsname.h>
#include <uapi/ombri/resource.h>

namespace {

struct pattern_case {
	const char *pattern;
	const char *comm;
	const char *nodename;
	int uses_pid;
	int result;            // 1 pipe, 0 file, or the error
	std::vector<std::string> words; // %P stands for the thread-group id
};

std::string with_pid(const std::string &s, pid_t pid)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == 'P') {
			out += std::to_string(pid);
			i++;
		} else {
			out += s[i];
		}
	}
	return out;
}

TEST(CoredumpName, PatternsExpandToTheseWords)
{
	const pattern_case cases[] = {
		{"core", "prog", "host", 0, 0, {"core"}},
		{"core", "prog", "host", 1, 0, {"core.%P"}},
		{"core.%p", "prog", "host", 1, 0, {"core.%P"}},
		{"%%-%s-%d-%c", "prog", "host", 0, 0, {"%-11-1-4096"}},
		{"/cores/%e", "..", "host", 0, 0, {"/cores/!."}},
		{"/cores/%e", ".", "host", 0, 0, {"/cores/!"}},
		{"/cores/%e.x", "", "host", 0, 0, {"/cores/!.x"}},
		{"/cores/%e", "a/b", "host", 0, 0, {"/cores/a!b"}},
		{"/cores/%h", "prog", "x/y/z", 0, 0, {"/cores/x!y!z"}},
		{"/cores/%E", "prog", "host", 0, 0, {"/cores/prog (path unknown)"}},
		// Unknown specifiers vanish; a trailing % ends the pattern.
		{"a%zb%", "prog", "host", 0, 0, {"ab"}},
		// A helper's words split on the pattern's spaces, not on the expanded values'.
		{"|/bin/helper %e %p", "a b", "host", 0, 1, {"/bin/helper", "a b", "%P"}},
		{"|/bin/helper   x  ", "prog", "host", 0, 1, {"/bin/helper", "x"}},
		{"|/bin/helper", "prog", "host", 1, 1, {"/bin/helper"}},
		{"|", "prog", "host", 0, -ENOMEM, {}},
	};
	tmpfs_test::in_process([&](struct mm_struct *mm) {
		kernel_siginfo_t info = {};
		info.si_signo = 11;
		struct coredump_params cprm = {};
		cprm.siginfo = &info;
		cprm.mm_flags = 1;
		current->signal->rlim[RLIMIT_CORE].rlim_cur = 4096;
		struct new_utsname *uts = &current->nsproxy->uts_ns->name;
		char saved_node[sizeof(uts->nodename)];
		memcpy(saved_node, uts->nodename, sizeof(saved_node));
		for (const auto &k : cases) {
			snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", k.pattern);
			core_uses_pid = k.uses_pid;
			snprintf(current->comm, TASK_COMM_LEN, "%s", k.comm);
			snprintf(uts->nodename, sizeof(uts->nodename), "%s", k.nodename);
			struct coredump_name cn = {};
			size_t *argv = nullptr;
			int argc = 0;
			int ret = coredump_format_name(&cn, &cprm, &argv, &argc);
			EXPECT_EQ(ret, k.result) << k.pattern;
			if (ret >= 0) {
				std::vector<std::string> words;
				if (ret == 1)
					for (int i = 0; i < argc; i++)
						words.push_back(cn.corename + argv[i]);
				else
					words.push_back(cn.corename);
				std::vector<std::string> want;
				for (const auto &w : k.words)
					want.push_back(with_pid(w, task_tgid_vnr(current)));
				EXPECT_EQ(words, want) << k.pattern;
			}
			kfree(argv);
			kfree(cn.corename);
		}
		memcpy(uts->nodename, saved_node, sizeof(saved_node));
		core_uses_pid = 0;
		snprintf(core_pattern, CORENAME_MAX_SIZE, "core");
		(void)mm;
	});
}

// A name longer than the buffer's starting size grows it, and the next dump starts with the
// size the growth asked for.
TEST(CoredumpName, LongExpansionGrowsTheBufferAndTheHint)
{
	tmpfs_test::in_process([&](struct mm_struct *) {
		kernel_siginfo_t info = {};
		struct coredump_params cprm = {};
		cprm.siginfo = &info;
		snprintf(current->comm, TASK_COMM_LEN, "%s", "fifteen-chars-x");
		// 9 x 15 + 8 separators = 143 bytes: past the 128 a buffer starts with.
		snprintf(core_pattern, CORENAME_MAX_SIZE, "%%e/%%e/%%e/%%e/%%e/%%e/%%e/%%e/%%e");
		unsigned int hint = coredump_name_size_hint;
		EXPECT_EQ(hint, 128U);
		struct coredump_name cn = {};
		size_t *argv = nullptr;
		int argc = 0;
		ASSERT_EQ(coredump_format_name(&cn, &cprm, &argv, &argc), 0);
		EXPECT_EQ(strlen(cn.corename), 143U);
		// The pattern's own slashes stay: only expanded values are escaped.
		EXPECT_EQ(std::string(cn.corename, 16), "fifteen-chars-x/");
		// The eighth slash was the first byte that did not fit the 128: the buffer grew to
		// 128 + 1 missing + 1, and every later buffer starts there.
		EXPECT_EQ(coredump_name_size_hint, 129U);
		EXPECT_GE((unsigned)cn.size, 144U);
		kfree(cn.corename);
		coredump_name_size_hint = 128;
		snprintf(core_pattern, CORENAME_MAX_SIZE, "core");
	});
}

// ---- The output primitives. ----

TEST(CoredumpOutput, EmitHoldsToTheLimitSkipSeeksAndTruncateExtends)
{
	tmpfs_test::in_process([&](struct mm_struct *) {
		tmpfs_test::tmpfs_mount m;
		tmpfs_test::tmpfs_file f(m.mnt);
		struct coredump_params cprm = {};
		cprm.file = f.f;
		cprm.limit = 10;
		EXPECT_EQ(dump_emit(&cprm, "abcdef", 6), 1);
		// 6 + 5 is one past the limit; 6 + 4 reaches it exactly.
		EXPECT_EQ(dump_emit(&cprm, "ghijk", 5), 0);
		EXPECT_EQ(dump_emit(&cprm, "ghij", 4), 1);
		EXPECT_EQ(cprm.written, 10);
		EXPECT_EQ(dump_emit(&cprm, "k", 1), 0);
		EXPECT_EQ(f.read(0, 20), "abcdefghij");

		cprm.limit = RLIM_INFINITY;
		// Seeking leaves a hole the file does not have until truncate extends it.
		EXPECT_EQ(dump_skip(&cprm, 4086), 1);
		EXPECT_EQ(cprm.pos, 4096);
		EXPECT_EQ(cprm.written, 10);
		EXPECT_EQ(i_size_read(f.inode()), 10);
		dump_truncate(&cprm);
		EXPECT_EQ(i_size_read(f.inode()), 4096);

		// Alignment: a power of two moves pos to its next multiple, a multiple stays.
		EXPECT_EQ(dump_emit(&cprm, "x", 1), 1);
		EXPECT_EQ(dump_align(&cprm, 3), 0);
		EXPECT_EQ(dump_align(&cprm, 0), 0);
		EXPECT_EQ(dump_align(&cprm, 8), 1);
		EXPECT_EQ(cprm.pos, 4104);
		EXPECT_EQ(dump_align(&cprm, 8), 1);
		EXPECT_EQ(cprm.pos, 4104);
	});
}

TEST(CoredumpOutput, SkipOnAPipeWritesZeroes)
{
	pipe_test::run_with_pipes([](cred_test::user_memory &um) {
		pipe_test::pipe_pair p(um);
		ASSERT_EQ(p.err, 0);
		struct coredump_params cprm = {};
		cprm.file = p.wr;
		cprm.limit = RLIM_INFINITY;
		EXPECT_EQ(dump_emit(&cprm, "ab", 2), 1);
		// More than one zero page, so both the page loop and the rest run.
		EXPECT_EQ(dump_skip(&cprm, 4096 + 3), 1);
		EXPECT_EQ(dump_emit(&cprm, "z", 1), 1);
		EXPECT_EQ(cprm.written, 4102);
		EXPECT_EQ(cprm.pos, 4102);
		std::string got(4102, '?');
		loff_t pos = 0;
		ASSERT_EQ(kernel_read(p.rd, got.data(), got.size(), &pos), 4102);
		EXPECT_EQ(got.substr(0, 2), "ab");
		EXPECT_EQ(got.substr(2, 4099), std::string(4099, '\0'));
		EXPECT_EQ(got.back(), 'z');
	});
}

// ---- Which bytes of an area a dump writes. ----

const char *named(struct vm_area_struct *) { return "[named]"; }
const struct vm_operations_struct named_ops = {.name = named};

TEST(CoredumpAreas, TheFirstRuleThatAppliesDecides)
{
	tmpfs_test::in_process([&](struct mm_struct *mm) {
		tmpfs_test::tmpfs_mount m;
		tmpfs_test::tmpfs_file linked(m.mnt), unlinked(m.mnt);
		// A file with a name in a directory, and the unlinked one shared anonymous memory is.
		set_nlink(linked.inode(), 1);
		clear_nlink(unlinked.inode());
		ASSERT_EQ(tmpfs_test::map_anon(0x10000000, 0x2000), 0x10000000);
		u32 *elf_word = (u32 *)0x10000000UL, *other_word = (u32 *)0x10001000UL;
		u32 magic, zero = 0;
		memcpy(&magic, "\177ELF", 4);
		ASSERT_EQ(copy_to_user(elf_word, &magic, 4), 0UL);
		ASSERT_EQ(copy_to_user(other_word, &zero, 4), 0UL);

		constexpr unsigned long LEN = 0x3000, ALL = 0x7fcUL;
		auto f = [](int bit) { return 1UL << bit; };
		struct anon_vma some_anon = {};
		const struct {
			const char *what;
			unsigned long start, vm_flags;
			struct file *file;
			bool named, anon;
			unsigned long pgoff, filter, size;
		} cases[] = {
			{"named (vDSO)", 0x10000000, VM_DONTDUMP | VM_IO, nullptr, true, false, 0, 0, LEN},
			{"do not dump", 0x10000000, VM_DONTDUMP | VM_READ, nullptr, false, true, 0, ALL, 0},
			{"hugetlb shared", 0x10000000, VM_HUGETLB | VM_SHARED, linked.f, false, false, 0, f(MMF_DUMP_HUGETLB_SHARED), LEN},
			{"hugetlb shared, private bit", 0x10000000, VM_HUGETLB | VM_SHARED, linked.f, false, false, 0, f(MMF_DUMP_HUGETLB_PRIVATE), 0},
			{"hugetlb private", 0x10000000, VM_HUGETLB, nullptr, false, true, 0, f(MMF_DUMP_HUGETLB_PRIVATE), LEN},
			{"io", 0x10000000, VM_IO | VM_READ, nullptr, false, true, 0, ALL, 0},
			{"shared anonymous", 0x10000000, VM_SHARED, unlinked.f, false, false, 0, f(MMF_DUMP_ANON_SHARED), LEN},
			{"shared anonymous, mapped bit", 0x10000000, VM_SHARED, unlinked.f, false, false, 0, f(MMF_DUMP_MAPPED_SHARED), 0},
			{"shared file", 0x10000000, VM_SHARED, linked.f, false, false, 0, f(MMF_DUMP_MAPPED_SHARED), LEN},
			{"shared file, anonymous bit", 0x10000000, VM_SHARED, linked.f, false, false, 0, f(MMF_DUMP_ANON_SHARED), 0},
			{"private anonymous", 0x10000000, VM_READ, nullptr, false, true, 0, f(MMF_DUMP_ANON_PRIVATE), LEN},
			{"private, no pages, no file", 0x10000000, VM_READ, nullptr, false, false, 0, ALL, 0},
			{"private file", 0x10000000, VM_READ, linked.f, false, false, 0, f(MMF_DUMP_MAPPED_PRIVATE), LEN},
			// ELF headers: one page of an unwritten, readable mapping of a file's start.
			{"elf header", 0x10000000, VM_READ, linked.f, false, false, 0, f(MMF_DUMP_ELF_HEADERS), 4096},
			{"elf header, neither bit", 0x10000000, VM_READ, linked.f, false, false, 0, 0, 0},
			{"elf header, offset 1", 0x10000000, VM_READ, linked.f, false, false, 1, f(MMF_DUMP_ELF_HEADERS), 0},
			{"elf header, unreadable", 0x10000000, VM_WRITE, linked.f, false, false, 0, f(MMF_DUMP_ELF_HEADERS), 0},
			{"no magic", 0x10001000, VM_READ, linked.f, false, false, 0, f(MMF_DUMP_ELF_HEADERS), 0},
			{"unmapped start", 0x20000000, VM_READ, linked.f, false, false, 0, f(MMF_DUMP_ELF_HEADERS), 0},
		};
		for (const auto &k : cases) {
			struct vm_area_struct vma = {};
			vma.vm_mm = mm;
			vma.vm_start = k.start;
			vma.vm_end = k.start + LEN;
			vma.vm_flags = k.vm_flags;
			vma.vm_file = k.file;
			vma.vm_pgoff = k.pgoff;
			vma.vm_ops = k.named ? &named_ops : nullptr;
			vma.anon_vma = k.anon ? &some_anon : nullptr;
			EXPECT_EQ(elf_core_area_size(&vma, k.filter), k.size) << k.what;
		}
	});
}

// ---- The writer over a small address space. ----

template <typename T> T word_at(const std::string &s, size_t off)
{
	T v = 0;
	if (off + sizeof(T) <= s.size())
		memcpy(&v, s.data() + off, sizeof(T));
	return v;
}

TEST(CoredumpWriter, HeadersNotesAndMemoryOfAnAddressSpace)
{
	tmpfs_test::in_process([&](struct mm_struct *mm) {
		tmpfs_test::tmpfs_mount m;
		tmpfs_test::tmpfs_file out(m.mnt);
		// Two areas: arguments (more than 79 bytes, NUL-separated) and a page of pattern.
		ASSERT_EQ(tmpfs_test::map_anon(0x10000000, 0x1000), 0x10000000);
		ASSERT_EQ(tmpfs_test::map_anon(0x20000000, 0x2000), 0x20000000);
		std::string args;
		for (int i = 0; i < 12; i++)
			args += "argument" + std::to_string(i) + std::string(1, '\0');
		ASSERT_GT(args.size(), 79U);
		ASSERT_EQ(copy_to_user((void *)0x10000000UL, args.data(), args.size()), 0UL);
		mm->arg_start = 0x10000000;
		mm->arg_end = 0x10000000 + args.size();
		std::vector<u8> pattern(4096);
		for (size_t i = 0; i < pattern.size(); i++)
			pattern[i] = (u8)(i * 13 + 1);
		ASSERT_EQ(copy_to_user((void *)0x20000000UL, pattern.data(), pattern.size()), 0UL);
		memset(mm->saved_auxv, 0, sizeof(mm->saved_auxv));
		mm->saved_auxv[0] = 6; // AT_PAGESZ
		mm->saved_auxv[1] = 4096;
		snprintf(current->comm, TASK_COMM_LEN, "%s", "writer");

		struct core_state cs = {};
		cs.dumper.task = current;
		mm->core_state = &cs;
		kernel_siginfo_t info = {};
		info.si_signo = 6;
		struct coredump_params cprm = {};
		cprm.siginfo = &info;
		cprm.file = out.f;
		cprm.limit = RLIM_INFINITY;
		cprm.mm_flags = MMF_DUMP_FILTER_DEFAULT << MMF_DUMP_FILTER_SHIFT;
		EXPECT_EQ(elf_core_write(&cprm), 1);
		mm->core_state = nullptr;

		std::string core = out.read(0, 1 << 20);
		ASSERT_GE(core.size(), 64U);
		EXPECT_EQ(core.substr(0, 4), "\177ELF");
		EXPECT_EQ(word_at<u16>(core, 16), 4);
		EXPECT_EQ(word_at<u16>(core, 18), 183);
		u16 phnum = word_at<u16>(core, 56);
		EXPECT_EQ(phnum, mm->map_count + 1);
		EXPECT_EQ(phnum, 3);
		u64 note_off = word_at<u64>(core, 64 + 8), note_size = word_at<u64>(core, 64 + 32);
		EXPECT_EQ(note_off, 64U + 56U * 3);
		// Both areas are anonymous private memory with pages: dumped whole, in address
		// order, from the page after the notes.
		u64 dataoff = (note_off + note_size + 4095) & ~4095ULL;
		size_t h1 = 64 + 56, h2 = 64 + 112;
		EXPECT_EQ(word_at<u64>(core, h1 + 16), 0x10000000U);
		EXPECT_EQ(word_at<u64>(core, h1 + 8), dataoff);
		EXPECT_EQ(word_at<u64>(core, h1 + 32), 0x1000U);
		EXPECT_EQ(word_at<u64>(core, h2 + 16), 0x20000000U);
		EXPECT_EQ(word_at<u64>(core, h2 + 8), dataoff + 0x1000);
		EXPECT_EQ(word_at<u64>(core, h2 + 32), 0x2000U);
		EXPECT_EQ(word_at<u32>(core, h2 + 4), 6U); // PF_R | PF_W
		EXPECT_EQ(core.size(), dataoff + 0x3000);
		EXPECT_EQ(core.compare(dataoff + 0x1000, 4096, std::string(pattern.begin(), pattern.end())), 0);
		// The second page of that area was never touched: a hole of zeroes.
		EXPECT_EQ(core.substr(dataoff + 0x2000, 4096), std::string(4096, '\0'));

		// The process note, second: 79 bytes of the arguments, NULs as spaces.
		size_t n = note_off;
		n += 12 + 8 + ((word_at<u32>(core, n + 4) + 3) & ~3U);
		EXPECT_EQ(word_at<u32>(core, n + 8), 3U);
		EXPECT_EQ(word_at<u32>(core, n + 4), 136U);
		std::string psargs = core.substr(n + 20 + 56, 80);
		std::string want = args.substr(0, 79);
		for (char &ch : want)
			if (!ch)
				ch = ' ';
		EXPECT_EQ(psargs, want + std::string(1, '\0'));
		EXPECT_EQ(core.substr(n + 20 + 40, 7), std::string("writer\0", 7));
	});
}

} // namespace
