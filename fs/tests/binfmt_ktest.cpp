// The executable formats on the machine: scripts and misc rules that hand a file to
// usr/exec_probe.c (which records the arguments and auxiliary vector it was started with),
// the loader's bad-executable table for both ABIs (fixtures made at build time by
// tools/elf_fixtures.py from usr/elf_marker.c), and what a 32-bit program is started with.
#include <ombri/binfmt_misc.h>
#include <ombri/binfmts.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/gfp.h>
#include <ombri/ktest.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/workqueue.h>
#include <ombri/vmstat.h>
#include <asm/cpufeature.h>
#include <uapi/ombri/signal.h>
#include <uapi/ombri/auxvec.h>
#include <uapi/ombri/elf.h>

#include "binfmt_misc_mount.h"
#include "exec_program.h"
#include "../../usr/exec_chain_slots.h"
#include "../../usr/exec_probe_slots.h"

KTEST_INCBIN(binfmt_probe_a64, OMBRI_USR_DIR "/exec_probe.a64.exec");
KTEST_INCBIN(binfmt_probe_a32, OMBRI_USR_DIR "/exec_probe.a32.exec");
KTEST_INCBIN(binfmt_chain_a64, OMBRI_USR_DIR "/exec_chain.a64.exec");
KTEST_INCBIN(binfmt_chain_a32, OMBRI_USR_DIR "/exec_chain.a32.exec");
KTEST_INCBIN(binfmt_chain_t32, OMBRI_USR_DIR "/exec_chain.t32.exec");

#define ELF_FIXTURE(sym, file, outcome) KTEST_INCBIN(sym, OMBRI_ELF_FIXTURES "/" file);
#define ELF_FIXTURE_INTERP(sym, file, path) KTEST_INCBIN(sym, OMBRI_ELF_FIXTURES "/" file);
#include OMBRI_ELF_FIXTURES_A64
#include OMBRI_ELF_FIXTURES_A32
#undef ELF_FIXTURE
#undef ELF_FIXTURE_INTERP

namespace {

constexpr const char *PROBE = "/exec_probe";
constexpr const char *PROBE32 = "/exec_probe32";

exec_program::run *new_run()
{
	return static_cast<exec_program::run *>(kzalloc(sizeof(exec_program::run), GFP_KERNEL));
}

bool install_text(struct ktest *t, const char *path, const char *text)
{
	int err = exec_program::install(path, text, strlen(text));
	KTEST_EXPECT_EQ(t, err, 0);
	return err == 0;
}

bool install_probes(struct ktest *t)
{
	int err = exec_program::install(PROBE, binfmt_probe_a64, binfmt_probe_a64_end - binfmt_probe_a64);
	KTEST_EXPECT_EQ(t, err, 0);
	int err32 = exec_program::install(PROBE32, binfmt_probe_a32, binfmt_probe_a32_end - binfmt_probe_a32);
	KTEST_EXPECT_EQ(t, err32, 0);
	return !err && !err32;
}

// Runs path with argv; false (and a failure) when the run could not be set up.
bool run(struct ktest *t, exec_program::run *r, const char *path, const char *const *argv)
{
	r->path = path;
	r->argv = argv;
	r->envp = nullptr;
	r->prepare = nullptr;
	bool ok = exec_program::execute(r);
	KTEST_EXPECT(t, ok);
	return ok;
}

// The probe's argument strings, one after another with their NULs, compared with want
// (count strings).
bool argv_is(const exec_program::run *r, const char *want, size_t len)
{
	return memcmp(r->bytes(EXEC_PROBE_ARGV_OFF), want, len) == 0;
}

void script_runs_its_interpreter_with_one_argument(struct ktest *t)
{
	exec_program::run *r = new_run();
	static const char *const argv[] = {"/script", "a", "b", nullptr};
	if (r && install_probes(t) && install_text(t, "/script", "#!/exec_probe -e -x\necho not read\n") &&
	    run(t, r, "/script", argv)) {
		KTEST_EXPECT_EQ(t, r->exec_error, 0);
		KTEST_EXPECT(t, r->exited());
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_ARGC), 5);
		static const char want[] = "/exec_probe\0-e -x\0/script\0a\0b";
		KTEST_EXPECT(t, argv_is(r, want, sizeof(want)));
	}
	kfree(r);
}

// Five scripts, each the interpreter of the one before, run; a sixth level is refused
// before anything of the caller is lost.
void five_nested_scripts_run_and_six_are_refused(struct ktest *t)
{
	static const char *const chain[] = {"/nest1", "/nest2", "/nest3", "/nest4", "/nest5", "/nest6"};
	exec_program::run *r = new_run();
	if (!r || !install_probes(t)) {
		kfree(r);
		return;
	}
	char line[32];
	for (int depth = 5; depth <= 6; depth++) {
		// nest1 .. nest<depth>, the last one naming the probe.
		for (int i = 0; i < depth; i++) {
			snprintf(line, sizeof(line), "#!%s\n", i + 1 < depth ? chain[i + 1] : PROBE);
			install_text(t, chain[i], line);
		}
		const char *const argv[] = {chain[0], "x", nullptr};
		if (!run(t, r, chain[0], argv))
			break;
		if (depth == 5) {
			KTEST_EXPECT_EQ(t, r->exec_error, 0);
			KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_ARGC), 7);
			static const char want[] = "/exec_probe\0/nest5\0/nest4\0/nest3\0/nest2\0/nest1\0x";
			KTEST_EXPECT(t, argv_is(r, want, sizeof(want)));
		} else {
			KTEST_EXPECT_EQ(t, r->exec_error, -ELOOP);
			KTEST_EXPECT_EQ(t, r->info.status, 127);
		}
	}
	kfree(r);
}

// Lines the script format refuses after it has let the script go: the search must end
// there, and the caller sees the error.
void bad_script_lines_fail_the_exec(struct ktest *t)
{
	static const struct {
		const char *text;
		int error;
	} cases[] = {
		{"#!   \t \n", -ENOEXEC},
		{"#!\n", -ENOEXEC},
		{"#!/no/such/interpreter\n", -ENOENT},
	};
	exec_program::run *r = new_run();
	static const char *const argv[] = {"/bad_script", nullptr};
	for (const auto &c : cases) {
		if (!r || !install_text(t, "/bad_script", c.text) || !run(t, r, "/bad_script", argv))
			break;
		KTEST_EXPECT_EQ(t, r->exec_error, c.error);
		KTEST_EXPECT_EQ(t, r->info.status, 127);
	}
	kfree(r);
}

void misc_rule_runs_its_interpreter(struct ktest *t)
{
	// The rule files take their text with the user copies, which reach a kernel buffer
	// (kernel_write) only where UAO lets the unprivileged accesses act as privileged.
	if (!cpus_have_const_cap(ARM64_HAS_UAO)) {
		ktest_skip(t, "kernel buffers pass the user copies only with UAO");
		return;
	}
	misc_exec_mount fs;
	KTEST_EXPECT(t, fs.mnt);
	exec_program::run *r = new_run();
	char *text = static_cast<char *>(kzalloc(512, GFP_KERNEL));
	if (!fs.mnt || !r || !text || !install_probes(t))
		goto out;
	{
		static const char rule[] = ":m:M::\\x7fOMB::/exec_probe:";
		KTEST_EXPECT_EQ(t, fs.write("register", rule), (ssize_t)sizeof(rule) - 1);
		fs.read("m", text, 512);
		KTEST_EXPECT_EQ(t, strcmp(text, "enabled\ninterpreter /exec_probe\nflags: \noffset 0\nmagic 7f4f4d42\n"), 0);
		KTEST_EXPECT_EQ(t, fs.write("register", ":a:E::b::c"), -EINVAL);

		install_text(t, "/omb_file", "\x7fOMB and whatever follows");
		static const char *const argv[] = {"/omb_file", "x", nullptr};
		if (run(t, r, "/omb_file", argv)) {
			KTEST_EXPECT_EQ(t, r->exec_error, 0);
			KTEST_EXPECT(t, r->exited());
			static const char want[] = "/exec_probe\0/omb_file\0x";
			KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_ARGC), 3);
			KTEST_EXPECT(t, argv_is(r, want, sizeof(want)));
			KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_PAIRS), 20);
		}

		// O: the interpreter gets the binary open, and its descriptor as AT_EXECFD.
		static const char open_rule[] = ":o:M::\\x7fOMC::/exec_probe:O";
		KTEST_EXPECT_EQ(t, fs.write("register", open_rule), (ssize_t)sizeof(open_rule) - 1);
		install_text(t, "/omc_file", "\x7fOMC");
		static const char *const argv_o[] = {"/omc_file", nullptr};
		if (run(t, r, "/omc_file", argv_o)) {
			KTEST_EXPECT_EQ(t, r->exec_error, 0);
			KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_PAIRS), 21);
			KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 40), AT_EXECFD);
			s64 fd = r->slot(EXEC_PROBE_AUXV + 41);
			// Descriptors 1 to 3 are the harness's: the first free one is 0.
			KTEST_EXPECT_EQ(t, fd, 0);
		}

		// With the format switched off, nothing else takes the file.
		KTEST_EXPECT_EQ(t, fs.write("status", "0"), 1);
		if (run(t, r, "/omb_file", argv))
			KTEST_EXPECT_EQ(t, r->exec_error, -ENOEXEC);
		KTEST_EXPECT_EQ(t, fs.write("status", "1"), 1);
		// A disabled rule is passed over the same way.
		KTEST_EXPECT_EQ(t, fs.write("m", "0"), 1);
		if (run(t, r, "/omb_file", argv))
			KTEST_EXPECT_EQ(t, r->exec_error, -ENOEXEC);
	}
out:
	kfree(text);
	kfree(r);
}

enum elf_fixture_outcome { ELF_FIXTURE_NOEXEC, ELF_FIXTURE_SEGV, ELF_FIXTURE_RUNS, ELF_FIXTURE_LATER, ELF_FIXTURE_ZEROS };

struct elf_fixture {
	const char *name;
	const char *start, *end;
	enum elf_fixture_outcome outcome;
};

#define ELF_FIXTURE(sym, file, outcome) {#sym, sym, sym##_end, outcome},
#define ELF_FIXTURE_INTERP(sym, file, path)
const elf_fixture fixtures_a64[] = {
#include OMBRI_ELF_FIXTURES_A64
};
const elf_fixture fixtures_a32[] = {
#include OMBRI_ELF_FIXTURES_A32
};
#undef ELF_FIXTURE
#undef ELF_FIXTURE_INTERP

// The good program's status: the marker's first letter, 'O'; the overlap row maps the
// copy with a small 'o' over it.
constexpr int MARKER_STATUS = 'O';

// Memory the runs may not keep: free pages and slab pages, once deferred frees are done
// and the per-CPU lists are given back.
struct memory_count {
	unsigned long free_pages, slab_pages;
};

memory_count settled_memory()
{
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	rcu_barrier();
	lru_add_drain_all();
	drain_all_pages(nullptr);
	return {global_zone_page_state(NR_FREE_PAGES),
		global_node_page_state(NR_SLAB_RECLAIMABLE) + global_node_page_state(NR_SLAB_UNRECLAIMABLE)};
}

// Where the file data of a fixture's last loaded segment ends, in its memory.
template <typename Ehdr, typename Phdr> unsigned long last_data_end(const char *file)
{
	Ehdr h;
	memcpy(&h, file, sizeof(h));
	unsigned long end = 0;
	for (unsigned i = 0; i < h.e_phnum; i++) {
		Phdr p;
		memcpy(&p, file + h.e_phoff + i * sizeof(p), sizeof(p));
		if (p.p_type == PT_LOAD)
			end = (unsigned long)(p.p_vaddr + p.p_filesz);
	}
	return end;
}

unsigned long last_segment_data_end(const elf_fixture &f)
{
	// The identification's fifth byte is the class: 2 for 64-bit files.
	return f.start[4] == 2 ? last_data_end<Elf64_Ehdr, Elf64_Phdr>(f.start)
			       : last_data_end<Elf32_Ehdr, Elf32_Phdr>(f.start);
}

void run_table(struct ktest *t, exec_program::run *r, const elf_fixture *table, size_t rows)
{
	for (size_t i = 0; i < rows; i++) {
		const elf_fixture &f = table[i];
		if (exec_program::install("/bad_elf", f.start, (size_t)(f.end - f.start)))
			continue;
		// A "zeros" row is told where to look as its mode.
		char tail[24];
		snprintf(tail, sizeof(tail), "%lx", last_segment_data_end(f));
		const char *const argv[] = {"/bad_elf", f.outcome == ELF_FIXTURE_ZEROS ? tail : nullptr, nullptr};
		if (!run(t, r, "/bad_elf", argv))
			continue;
		switch (f.outcome) {
		case ELF_FIXTURE_NOEXEC:
			if (r->exec_error != -ENOEXEC || r->info.status != 127)
				ktest_fail(t, __FILE__, __LINE__, "%s: error %d status %d, not -ENOEXEC", f.name,
					   r->exec_error, r->info.status);
			break;
		case ELF_FIXTURE_SEGV:
			if (!r->killed_by(SIGSEGV))
				ktest_fail(t, __FILE__, __LINE__, "%s: cause %d status %d, not SIGSEGV", f.name,
					   r->info.cause, r->info.status);
			break;
		case ELF_FIXTURE_RUNS:
		case ELF_FIXTURE_ZEROS:
		case ELF_FIXTURE_LATER:
			if (!r->exited() ||
			    r->info.status != (f.outcome == ELF_FIXTURE_LATER ? MARKER_STATUS ^ 0x20 : MARKER_STATUS))
				ktest_fail(t, __FILE__, __LINE__, "%s: cause %d status %d", f.name, r->info.cause,
					   r->info.status);
			break;
		}
	}
}

// Every row of both tables, WARMUP times to fill the caches the runs use, then PASSES
// times more (about 90 execs, most of them failing). The page and slab counts of a settled
// machine still move by a dozen pages between such readings as the caches find their size,
// so they are held to SLACK pages: a page kept by every failed exec, or a kilobyte and a
// half of slab objects, would pass it. On a loaded host the execs spread over more CPUs
// than before and their per-CPU caches can grow once more within a window, so a second
// window is measured when the first is over: a leak is over in both.
constexpr int WARMUP = 2, PASSES = 3, WINDOWS = 2;
constexpr long SLACK = 32;
void bad_executables_fail_as_their_row_says(struct ktest *t)
{
	exec_program::run *r = new_run();
	if (!r)
		return;
	KTEST_EXPECT_EQ(t, exec_program::install("/rel_interp_a64", a64_rel_interp_file,
						 (size_t)(a64_rel_interp_file_end - a64_rel_interp_file)), 0);
	KTEST_EXPECT_EQ(t, exec_program::install("/rel_interp_a32", a32_rel_interp_file,
						 (size_t)(a32_rel_interp_file_end - a32_rel_interp_file)), 0);
	bool compat = system_supports_32bit_el0();
	auto passes = [&](int n) {
		for (int pass = 0; pass < n; pass++) {
			run_table(t, r, fixtures_a64, sizeof(fixtures_a64) / sizeof(fixtures_a64[0]));
			if (compat)
				run_table(t, r, fixtures_a32, sizeof(fixtures_a32) / sizeof(fixtures_a32[0]));
		}
	};
	passes(WARMUP);
	memory_count before = settled_memory(), after{};
	long free_delta = 0, slab_delta = 0;
	for (int window = 0; window < WINDOWS; window++) {
		if (window)
			before = after;
		passes(PASSES);
		after = settled_memory();
		free_delta = (long)before.free_pages - (long)after.free_pages;
		slab_delta = (long)after.slab_pages - (long)before.slab_pages;
		if (free_delta <= SLACK && slab_delta <= SLACK)
			break;
		pr_info("ktest: window %d: free pages %lu -> %lu, slab pages %lu -> %lu\n", window,
			before.free_pages, after.free_pages, before.slab_pages, after.slab_pages);
	}
	if (free_delta > SLACK || slab_delta > SLACK)
		ktest_fail(t, __FILE__, __LINE__, "free pages %lu -> %lu, slab pages %lu -> %lu", before.free_pages,
			   after.free_pages, before.slab_pages, after.slab_pages);
	kfree(r);
}

void a32_program_is_started_as_a_compat_task(struct ktest *t)
{
	exec_program::run *r = new_run();
	static const char *const argv[] = {PROBE32, nullptr};
	if (!r || !install_probes(t) || !run(t, r, PROBE32, argv)) {
		kfree(r);
		return;
	}
	KTEST_EXPECT_EQ(t, r->exec_error, 0);
	KTEST_EXPECT(t, r->exited());
	KTEST_EXPECT_EQ(t, r->info.status, 41);
	// The 64-bit order without the signal-stack minimum.
	static const s64 types[] = {AT_SYSINFO_EHDR, AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT, AT_PHNUM,
				    AT_BASE, AT_FLAGS, AT_ENTRY, AT_UID, AT_EUID, AT_GID, AT_EGID, AT_SECURE,
				    AT_RANDOM, AT_HWCAP2, AT_EXECFN, AT_PLATFORM};
	static_assert(sizeof(types) / sizeof(types[0]) == 19, "nineteen pairs");
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_PAIRS), 19);
	for (unsigned i = 0; i < 19; i++)
		KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * i), types[i]);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 5 + 1), 32);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 2 + 1), 4096);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 1 + 1), (s64)compat_elf_hwcap);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_AUXV + 2 * 16 + 1), (s64)compat_elf_hwcap2);
	KTEST_EXPECT_EQ(t, strcmp(r->bytes(EXEC_PROBE_PLATFORM_OFF), "v8l"), 0);
	KTEST_EXPECT_EQ(t, strcmp(r->bytes(EXEC_PROBE_EXECFN_OFF), PROBE32), 0);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_VDSO_MAGIC), 1);
	KTEST_EXPECT_EQ(t, r->slot(EXEC_PROBE_REG_MASK), 0);
	u64 sp = (u64)r->slot(EXEC_PROBE_SP);
	KTEST_EXPECT(t, sp < 0xffff0000u && (sp & 7) == 0);
	kfree(r);
}


// A 64-bit program runs a 32-bit one that runs a 64-bit one: each exec switches the word
// size both ways. The 32-bit link sees the vectors page at the top of its space and cannot
// map the page above its task size.
void exec_chains_cross_the_word_size(struct ktest *t)
{
	exec_program::run *r = new_run();
	int err = exec_program::install("/chain64", binfmt_chain_a64, binfmt_chain_a64_end - binfmt_chain_a64);
	int err32 = exec_program::install("/chain32", binfmt_chain_a32, binfmt_chain_a32_end - binfmt_chain_a32);
	KTEST_EXPECT(t, !err && !err32);
	static const char *const argv[] = {"/chain64", "0", "/chain32", "/chain64", nullptr};
	if (r && !err && !err32 && run(t, r, "/chain64", argv)) {
		KTEST_EXPECT_EQ(t, r->exec_error, 0);
		KTEST_EXPECT(t, r->exited());
		KTEST_EXPECT_EQ(t, r->info.status, 43);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_CHAIN_COUNT), 3);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_CHAIN_LINKS + 0), 64);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_CHAIN_LINKS + 1), 32);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_CHAIN_LINKS + 2), 64);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_CHAIN_VECTORS_WORD), 5);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_CHAIN_HIGH_MAP), -ENOMEM);
	}
	kfree(r);
}

// The Thumb build's entry address is odd: started in Arm state its first instructions
// would be garbage, so reaching its end shows the Thumb start.
void thumb_entry_runs_in_thumb(struct ktest *t)
{
	const Elf32_Ehdr *eh = reinterpret_cast<const Elf32_Ehdr *>(binfmt_chain_t32);
	KTEST_EXPECT_EQ(t, eh->e_entry & 1, 1u);
	exec_program::run *r = new_run();
	int err = exec_program::install("/chain_t32", binfmt_chain_t32, binfmt_chain_t32_end - binfmt_chain_t32);
	KTEST_EXPECT_EQ(t, err, 0);
	static const char *const argv[] = {"/chain_t32", "0", nullptr};
	if (r && !err && run(t, r, "/chain_t32", argv)) {
		KTEST_EXPECT_EQ(t, r->exec_error, 0);
		KTEST_EXPECT(t, r->exited());
		KTEST_EXPECT_EQ(t, r->info.status, 41);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_CHAIN_LINKS + 0), 32);
		KTEST_EXPECT_EQ(t, r->slot(EXEC_CHAIN_VECTORS_WORD), 5);
	}
	kfree(r);
}

struct ktest_case binfmt_cases[] = {
	KTEST_CASE(script_runs_its_interpreter_with_one_argument),
	KTEST_CASE(five_nested_scripts_run_and_six_are_refused),
	KTEST_CASE(bad_script_lines_fail_the_exec),
	KTEST_CASE(misc_rule_runs_its_interpreter),
	KTEST_CASE(bad_executables_fail_as_their_row_says),
	KTEST_CASE(a32_program_is_started_as_a_compat_task),
	KTEST_CASE(exec_chains_cross_the_word_size),
	KTEST_CASE(thumb_entry_runs_in_thumb),
	{},
};

} // namespace

KTEST_SUITE(binfmt, binfmt_cases);
