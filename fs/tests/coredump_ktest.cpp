// Core dumps of real processes: usr/core_crash.c (64-bit and 32-bit builds) faults with known
// registers and memory, and this suite reads the core file back with its own reader of the
// ELF layout (offsets as numbers, not the writer's structures) and checks what a debugger
// would see; then the limit, the name and the threads.
#include <asm/cpufeature.h>
#include <ombri/coredump.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/ktest.h>
#include <ombri/pid.h>
#include <ombri/signal_struct.h>
#include <ombri/printk.h>
#include <ombri/sched_coredump.h>
#include <ombri/sysctl.h>

#include "exec_program.h"
#include "../../usr/core_crash_slots.h"

KTEST_INCBIN(core_crash_a64, OMBRI_USR_DIR "/core_crash.a64.exec");
KTEST_INCBIN(core_crash_a32, OMBRI_USR_DIR "/core_crash.a32.exec");
KTEST_INCBIN(core_helper_a64, OMBRI_USR_DIR "/core_helper.a64.exec");

namespace {

constexpr unsigned long CORE_MAX = 4UL << 20;
constexpr int SIGSEGV_ = 11;
constexpr u32 NT_PRSTATUS_ = 1, NT_PRFPREG_ = 2, NT_PRPSINFO_ = 3, NT_AUXV_ = 6, NT_SIGINFO_ = 0x53494749,
	      NT_FILE_ = 0x46494c45, NT_ARM_VFP_ = 0x400, NT_ARM_TLS_ = 0x401, NT_ARM_HW_BREAK_ = 0x402,
	      NT_ARM_HW_WATCH_ = 0x403, NT_ARM_SYSTEM_CALL_ = 0x404, NT_ARM_SVE_ = 0x405, NT_ARM_PAC_MASK_ = 0x406;

unsigned long core_limit;

void set_core_limit(exec_program::run *)
{
	current->signal->rlim[RLIMIT_CORE].rlim_cur = core_limit;
	current->signal->rlim[RLIMIT_CORE].rlim_max = core_limit;
}

// Runs the program with RLIMIT_CORE = limit; the wait status, or -1.
int run_crash(exec_program::run *r, const char *path, const char *start, const char *end, u64 mode, unsigned long limit,
	      bool install = true)
{
	memset(r, 0, sizeof(*r));
	core_limit = limit;
	snprintf(r->mode_arg, sizeof(r->mode_arg), "%llx", (unsigned long long)mode);
	r->image_argv[0] = path;
	r->image_argv[1] = r->mode_arg;
	r->path = path;
	r->argv = r->image_argv;
	r->prepare = set_core_limit;
	if ((install && exec_program::install(path, start, (size_t)(end - start))) || !exec_program::execute(r) ||
	    r->exec_error)
		return -1;
	return r->wait_status();
}

// A whole file read into memory, or null.
struct core_file {
	u8 *data;
	size_t size;
	int err;
};

core_file read_core(const char *name)
{
	core_file c = {nullptr, 0, 0};
	struct file *f = filp_open(name, O_RDONLY, 0);
	if (IS_ERR(f)) {
		c.err = (int)PTR_ERR(f);
		return c;
	}
	loff_t size = i_size_read(file_inode(f));
	if (size > 0 && (unsigned long)size <= CORE_MAX) {
		c.data = static_cast<u8 *>(kvzalloc((size_t)size, GFP_KERNEL));
		loff_t pos = 0;
		if (c.data && kernel_read(f, c.data, (size_t)size, &pos) == size)
			c.size = (size_t)size;
	}
	fput(f);
	return c;
}

void remove_core(const char *name)
{
	struct filename *fname = getname_kernel(name);
	if (!IS_ERR(fname))
		do_unlinkat(AT_FDCWD, fname);
}

template <typename T> T at(const core_file &c, size_t off)
{
	T v = 0;
	if (off + sizeof(T) <= c.size)
		memcpy(&v, c.data + off, sizeof(T));
	return v;
}

struct note {
	u32 type;
	char name[8];
	size_t desc, descsz;
};

// The notes of the note segment, in file order; how many.
int read_notes(const core_file &c, size_t off, size_t size, note *out, int max)
{
	int n = 0;
	size_t end = off + size;
	while (off + 12 <= end && n < max) {
		u32 namesz = at<u32>(c, off), descsz = at<u32>(c, off + 4);
		note &e = out[n++];
		e.type = at<u32>(c, off + 8);
		memset(e.name, 0, sizeof(e.name));
		memcpy(e.name, c.data + off + 12, namesz < sizeof(e.name) ? namesz : sizeof(e.name) - 1);
		e.desc = off + 12 + ALIGN(namesz, 4);
		e.descsz = descsz;
		off = e.desc + ALIGN(descsz, 4);
	}
	return off == end ? n : -1;
}

// The layout of one word size, as a debugger reads it.
struct layout {
	bool is64;
	size_t ehsize, phentsize;
	size_t phnum_off, phoff_off;
	size_t p_offset, p_vaddr, p_filesz, p_memsz, p_flags;
	unsigned word;

	u64 get(const core_file &c, size_t off) const { return is64 ? at<u64>(c, off) : at<u32>(c, off); }
};

constexpr layout L64 = {true, 64, 56, 56, 32, 8, 16, 32, 40, 4, 8};
constexpr layout L32 = {false, 52, 32, 44, 28, 4, 8, 16, 20, 24, 4};

struct segment {
	u64 offset, vaddr, filesz, memsz;
	u32 flags;
};

struct parsed {
	int phnum;
	segment seg[64];
	note notes[48];
	int nnotes;
};

// Headers and the note segment; false when the layout is broken.
bool parse(struct ktest *t, const core_file &c, const layout &l, parsed *p)
{
	KTEST_EXPECT(t, c.size >= 4096);
	if (c.size < 4096)
		return false;
	KTEST_EXPECT(t, !memcmp(c.data, "\177ELF", 4));
	KTEST_EXPECT_EQ(t, c.data[4], l.is64 ? 2 : 1);
	KTEST_EXPECT_EQ(t, c.data[5], 1);
	KTEST_EXPECT_EQ(t, c.data[6], 1);
	KTEST_EXPECT_EQ(t, at<u16>(c, 16), 4);            // ET_CORE
	KTEST_EXPECT_EQ(t, at<u16>(c, 18), l.is64 ? 183 : 40);
	KTEST_EXPECT_EQ(t, at<u32>(c, l.is64 ? 48 : 36), l.is64 ? 0U : 0x05000000U);
	KTEST_EXPECT_EQ(t, l.get(c, l.phoff_off), l.ehsize);
	KTEST_EXPECT_EQ(t, at<u16>(c, l.phnum_off - 4), l.ehsize);
	KTEST_EXPECT_EQ(t, at<u16>(c, l.phnum_off - 2), l.phentsize);
	p->phnum = at<u16>(c, l.phnum_off);
	KTEST_EXPECT(t, p->phnum >= 4 && p->phnum <= 64);
	if (p->phnum < 2 || p->phnum > 64)
		return false;
	for (int i = 0; i < p->phnum; i++) {
		size_t h = l.ehsize + (size_t)i * l.phentsize;
		u32 type = at<u32>(c, h);
		KTEST_EXPECT_EQ(t, type, i ? 1U : 4U); // PT_LOAD after one PT_NOTE
		p->seg[i] = {l.get(c, h + l.p_offset), l.get(c, h + l.p_vaddr), l.get(c, h + l.p_filesz),
			     l.get(c, h + l.p_memsz), at<u32>(c, h + l.p_flags)};
	}
	// The notes follow the headers; the memory starts on the next page and runs on
	// without gaps, in address order, to the end of the file.
	KTEST_EXPECT_EQ(t, p->seg[0].offset, l.ehsize + (u64)p->phnum * l.phentsize);
	u64 dataoff = ALIGN(p->seg[0].offset + p->seg[0].filesz, 4096);
	u64 next = dataoff;
	for (int i = 1; i < p->phnum; i++) {
		KTEST_EXPECT_EQ(t, p->seg[i].offset, next);
		if (i > 1)
			KTEST_EXPECT(t, p->seg[i].vaddr > p->seg[i - 1].vaddr);
		KTEST_EXPECT(t, p->seg[i].filesz <= p->seg[i].memsz);
		next += p->seg[i].filesz;
	}
	KTEST_EXPECT_EQ(t, (u64)c.size, next);
	p->nnotes = read_notes(c, p->seg[0].offset, p->seg[0].filesz, p->notes, 48);
	KTEST_EXPECT(t, p->nnotes > 0);
	return p->nnotes > 0;
}

const segment *segment_at(const parsed &p, u64 vaddr)
{
	for (int i = 1; i < p.phnum; i++)
		if (p.seg[i].vaddr == vaddr)
			return &p.seg[i];
	return nullptr;
}

// The note types of one thread after its status note, in the view's order.
int expected_thread_notes(bool is64, u32 *types)
{
	int n = 0;
	if (!is64) {
		types[n++] = NT_ARM_VFP_;
		return n;
	}
	types[n++] = NT_PRFPREG_;
	types[n++] = NT_ARM_TLS_;
	types[n++] = NT_ARM_HW_BREAK_;
	types[n++] = NT_ARM_HW_WATCH_;
	types[n++] = NT_ARM_SYSTEM_CALL_;
	if (system_supports_sve())
		types[n++] = NT_ARM_SVE_;
	if (system_supports_address_auth())
		types[n++] = NT_ARM_PAC_MASK_;
	return n;
}

void check_process_core(struct ktest *t, bool is64, u64 mode)
{
	const char *path = is64 ? "/core_crash.a64" : "/core_crash.a32";
	const char *start = is64 ? core_crash_a64 : core_crash_a32;
	const char *end = is64 ? core_crash_a64_end : core_crash_a32_end;
	const layout &l = is64 ? L64 : L32;
	snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "/core.%p");

	exec_program::run *r = static_cast<exec_program::run *>(kzalloc(sizeof(*r), GFP_KERNEL));
	parsed *p = static_cast<parsed *>(kzalloc(sizeof(*p), GFP_KERNEL));
	KTEST_EXPECT(t, r && p);
	if (!r || !p)
		goto out_free;
	{
		int status = run_crash(r, path, start, end, mode, RLIM_INFINITY);
		// Killed by SIGSEGV, with the dump reported in the status word.
		KTEST_EXPECT_EQ(t, status, SIGSEGV_ | 0x80);
		KTEST_EXPECT_EQ(t, r->slot(R_DONE), 0x600d);
		char name[32];
		snprintf(name, sizeof(name), "/core.%d", r->pid);
		core_file c = read_core(name);
		KTEST_EXPECT_EQ(t, c.err, 0);
		if (c.data && parse(t, c, l, p)) {
			// Notes: the dumping thread's status first, the process's four, its register sets,
			// then each other thread's status and sets.
			u32 types[12];
			int per_thread = expected_thread_notes(is64, types);
			int threads = mode == 1 ? 2 : 1;
			KTEST_EXPECT_EQ(t, p->nnotes, 5 + per_thread + (threads - 1) * (1 + per_thread));
			const u32 process_notes[] = {NT_PRSTATUS_, NT_PRPSINFO_, NT_SIGINFO_, NT_AUXV_, NT_FILE_};
			for (int i = 0; i < 5 && i < p->nnotes; i++) {
				KTEST_EXPECT_EQ(t, p->notes[i].type, process_notes[i]);
				KTEST_EXPECT(t, !strcmp(p->notes[i].name, "CORE"));
			}
			for (int th = 0; th < threads; th++) {
				int base = th ? 5 + per_thread : 5;
				if (th)
					KTEST_EXPECT_EQ(t, p->notes[base++].type, NT_PRSTATUS_);
				for (int i = 0; i < per_thread && base + i < p->nnotes; i++) {
					const note &e = p->notes[base + i];
					KTEST_EXPECT_EQ(t, e.type, types[i]);
					KTEST_EXPECT(t, !strcmp(e.name, e.type == NT_PRFPREG_ ? "CORE" : "OMBRI"));
				}
			}

			// The status note: the signal, the ids and the registers at the fault.
			const note &st = p->notes[0];
			KTEST_EXPECT_EQ(t, st.descsz, is64 ? 392U : 148U);
			KTEST_EXPECT_EQ(t, at<s32>(c, st.desc), SIGSEGV_);
			KTEST_EXPECT_EQ(t, at<s16>(c, st.desc + 12), SIGSEGV_);
			KTEST_EXPECT_EQ(t, at<s32>(c, st.desc + (is64 ? 32 : 24)), r->pid);
			KTEST_EXPECT_EQ(t, at<s32>(c, st.desc + (is64 ? 36 : 28)), task_pid_vnr(current));
			size_t reg = st.desc + (is64 ? 112 : 72);
			if (is64) {
				KTEST_EXPECT_EQ(t, at<u64>(c, reg + 19 * 8), CORE_X19);
				KTEST_EXPECT_EQ(t, at<u64>(c, reg + 20 * 8), CORE_X20);
				KTEST_EXPECT_EQ(t, at<u64>(c, reg + 21 * 8), CORE_FAULT_ADDR);
				u64 pc = at<u64>(c, reg + 32 * 8);
				KTEST_EXPECT(t, pc >= 0x400000 && pc < 0x404000);
				KTEST_EXPECT_EQ(t, at<s32>(c, st.desc + 384), 1); // pr_fpvalid
			} else {
				KTEST_EXPECT_EQ(t, at<u32>(c, reg + 4 * 4), CORE_R4);
				KTEST_EXPECT_EQ(t, at<u32>(c, reg + 5 * 4), CORE_R5);
				KTEST_EXPECT_EQ(t, at<u32>(c, reg + 6 * 4), CORE_FAULT_ADDR);
				u32 pc = at<u32>(c, reg + 15 * 4);
				KTEST_EXPECT(t, pc >= 0x400000 && pc < 0x404000);
				KTEST_EXPECT_EQ(t, at<s32>(c, st.desc + 144), 0); // no NT_PRFPREG in this view
			}

			// The process: running, root, named after the file, its arguments on one line.
			const note &ps = p->notes[1];
			KTEST_EXPECT_EQ(t, ps.descsz, is64 ? 136U : 124U);
			KTEST_EXPECT_EQ(t, (char)c.data[ps.desc + 1], 'R');
			KTEST_EXPECT_EQ(t, at<s32>(c, ps.desc + (is64 ? 24 : 12)), r->pid);
			const char *fname = reinterpret_cast<const char *>(c.data + ps.desc + (is64 ? 40 : 28));
			const char *psargs = fname + 16;
			KTEST_EXPECT(t, !strncmp(fname, path + 1, 16));
			char want[40];
			snprintf(want, sizeof(want), "%s %llx ", path, (unsigned long long)mode);
			KTEST_EXPECT(t, !strcmp(psargs, want));

			// The signal's information in the user layout: SEGV_MAPERR at the address stored to.
			const note &si = p->notes[2];
			KTEST_EXPECT_EQ(t, si.descsz, 128U);
			KTEST_EXPECT_EQ(t, at<s32>(c, si.desc), SIGSEGV_);
			KTEST_EXPECT_EQ(t, at<s32>(c, si.desc + 8), 1);
			KTEST_EXPECT_EQ(t, l.get(c, si.desc + (is64 ? 16 : 12)), CORE_FAULT_ADDR);

			// The auxiliary vector ends with its AT_NULL pair and holds the page size.
			const note &av = p->notes[3];
			KTEST_EXPECT(t, av.descsz >= 4 * l.word && av.descsz % (2 * l.word) == 0);
			KTEST_EXPECT_EQ(t, l.get(c, av.desc + av.descsz - 2 * l.word), 0ULL);
			bool pagesz = false;
			for (size_t o = 0; o + 2 * l.word <= av.descsz; o += 2 * l.word)
				if (l.get(c, av.desc + o) == 6 && l.get(c, av.desc + o + l.word) == 4096)
					pagesz = true;
			KTEST_EXPECT(t, pagesz);

			// The mapped files: the program's text at 0x400000, from the file's second page
			// (llvm-readelf: LOAD at offset 0x1000), named by its path.
			const note &fl = p->notes[4];
			u64 count = l.get(c, fl.desc);
			KTEST_EXPECT(t, count >= 1 && count < 16);
			KTEST_EXPECT_EQ(t, l.get(c, fl.desc + l.word), 4096ULL);
			KTEST_EXPECT_EQ(t, l.get(c, fl.desc + 2 * l.word), 0x400000ULL);
			KTEST_EXPECT_EQ(t, l.get(c, fl.desc + 4 * l.word), 1ULL);
			const char *first_name = reinterpret_cast<const char *>(c.data + fl.desc + (2 + 3 * count) * l.word);
			KTEST_EXPECT(t, !strcmp(first_name, path));

			if (is64) {
				// v8's low half holds what the program moved there before the fault.
				const note &fp = p->notes[5];
				KTEST_EXPECT_EQ(t, fp.descsz, 528U);
				KTEST_EXPECT_EQ(t, at<u64>(c, fp.desc + 8 * 16), CORE_X20);
			} else {
				KTEST_EXPECT_EQ(t, p->notes[5].descsz, 260U);
			}

			// Memory: the anonymous area whole, its pattern as the program wrote it; the text
			// (private file pages nobody wrote) is left out under the default filter.
			const segment *area = segment_at(*p, CORE_AREA);
			KTEST_EXPECT(t, area);
			if (area) {
				KTEST_EXPECT_EQ(t, area->memsz, CORE_AREA_SIZE);
				KTEST_EXPECT_EQ(t, area->filesz, CORE_AREA_SIZE);
				KTEST_EXPECT_EQ(t, area->flags, 6U); // PF_R | PF_W
				unsigned bad = 0;
				for (unsigned i = 0; i < 4096; i++)
					if (c.data[area->offset + i] != (u8)(i * 7 + 3))
						bad++;
				KTEST_EXPECT_EQ(t, bad, 0U);
			}
			const segment *text = segment_at(*p, 0x400000);
			KTEST_EXPECT(t, text);
			if (text) {
				KTEST_EXPECT_EQ(t, text->filesz, 0ULL);
				KTEST_EXPECT_EQ(t, text->flags, 5U); // PF_R | PF_X
			}

			if (mode == 1) {
				// The second thread's status: its id and the register it waited with.
				const note &st2 = p->notes[5 + per_thread];
				KTEST_EXPECT_EQ(t, at<s32>(c, st2.desc + (is64 ? 32 : 24)), (s32)r->slot(R_THREAD));
				if (is64)
					KTEST_EXPECT_EQ(t, at<u64>(c, st2.desc + 112 + 19 * 8), CORE_THREAD_X19);
				else
					KTEST_EXPECT_EQ(t, at<u32>(c, st2.desc + 72 + 4 * 4), CORE_THREAD_R4);
				if (area)
					KTEST_EXPECT_EQ(t, l.get(c, area->offset + CORE_FLAG_OFFSET),
							is64 ? (u64)CORE_THREAD_X19 : (u64)CORE_THREAD_R4);
			}
		}
		kvfree(c.data);
		remove_core(name);
	}
out_free:
	kfree(p);
	kfree(r);
	snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "core");
}

void native_core(struct ktest *t) { check_process_core(t, true, 0); }
void native_threads_core(struct ktest *t) { check_process_core(t, true, 1); }
void compat_core(struct ktest *t) { check_process_core(t, false, 0); }
void compat_threads_core(struct ktest *t) { check_process_core(t, false, 1); }

// RLIMIT_CORE below the ELF format's 4096 writes nothing and the status says so; at 4096
// a file is made, cut at the limit, and the status reports the dump.
void core_limit_boundary(struct ktest *t)
{
	snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "/limit.%p");
	exec_program::run *r = static_cast<exec_program::run *>(kzalloc(sizeof(*r), GFP_KERNEL));
	KTEST_EXPECT(t, r);
	if (!r)
		return;
	const struct {
		unsigned long limit;
		int status;
		bool file;
	} cases[] = {
		{0, SIGSEGV_, false},
		{4095, SIGSEGV_, false},
		{4096, SIGSEGV_ | 0x80, true},
	};
	for (const auto &k : cases) {
		int status = run_crash(r, "/core_crash.a64", core_crash_a64, core_crash_a64_end, 0, k.limit);
		KTEST_EXPECT_EQ(t, status, k.status);
		char name[32];
		snprintf(name, sizeof(name), "/limit.%d", r->pid);
		core_file c = read_core(name);
		KTEST_EXPECT_EQ(t, c.err, k.file ? 0 : -ENOENT);
		if (k.file) {
			KTEST_EXPECT(t, c.size > 0 && c.size <= k.limit);
			KTEST_EXPECT(t, c.data && !memcmp(c.data, "\177ELF", 4));
		}
		kvfree(c.data);
		remove_core(name);
	}
	kfree(r);
	snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "core");
}

// core_uses_pid appends the process's id to a name without %p, and only then.
void core_uses_pid_names(struct ktest *t)
{
	exec_program::run *r = static_cast<exec_program::run *>(kzalloc(sizeof(*r), GFP_KERNEL));
	KTEST_EXPECT(t, r);
	if (!r)
		return;
	const struct {
		const char *pattern;
		int uses_pid;
		const char *fmt;
	} cases[] = {
		{"/plain", 0, "/plain"},
		{"/plain", 1, "/plain.%d"},
		{"/with.%p", 1, "/with.%d"},
		{"/sig%s.%%.%p", 0, "/sig11.%%.%d"},
	};
	for (const auto &k : cases) {
		snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", k.pattern);
		core_uses_pid = k.uses_pid;
		int status = run_crash(r, "/core_crash.a64", core_crash_a64, core_crash_a64_end, 0, RLIM_INFINITY);
		KTEST_EXPECT_EQ(t, status, SIGSEGV_ | 0x80);
		char name[48];
		snprintf(name, sizeof(name), k.fmt, r->pid);
		core_file c = read_core(name);
		if (c.err)
			pr_info("coredump: no core named %s for pattern %s\n", name, k.pattern);
		KTEST_EXPECT_EQ(t, c.err, 0);
		kvfree(c.data);
		remove_core(name);
	}
	core_uses_pid = 0;
	kfree(r);
	snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "core");
}

// A "|" pattern: the core goes down a pipe to a helper program the kernel starts, with the
// pattern's words as its arguments (an expanded command name keeps its space), whatever the
// core limit says; with core_pipe_limit set the dump waits for the helper to be done.
void pipe_helper_core(struct ktest *t)
{
	exec_program::run *r = static_cast<exec_program::run *>(kzalloc(sizeof(*r), GFP_KERNEL));
	parsed *p = static_cast<parsed *>(kzalloc(sizeof(*p), GFP_KERNEL));
	KTEST_EXPECT(t, r && p);
	KTEST_EXPECT_EQ(t, exec_program::install("/core_helper", core_helper_a64,
						 (size_t)(core_helper_a64_end - core_helper_a64)), 0);
	if (r && p) {
		snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "|/core_helper /piped.%p %e");
		core_pipe_limit = 1;
		// A file dump would stop at a page; the pipe takes the whole core.
		int status = run_crash(r, "/core crash", core_crash_a64, core_crash_a64_end, 0, 4096);
		KTEST_EXPECT_EQ(t, status, SIGSEGV_ | 0x80);
		char name[32], args[40], want[96];
		snprintf(name, sizeof(name), "/piped.%d", r->pid);
		snprintf(args, sizeof(args), "/piped.%d.args", r->pid);
		core_file a = read_core(args);
		KTEST_EXPECT_EQ(t, a.err, 0);
		snprintf(want, sizeof(want), "3\n/core_helper\n/piped.%d\ncore crash\n", r->pid);
		KTEST_EXPECT(t, a.data && a.size == strlen(want) && !memcmp(a.data, want, a.size));
		core_file c = read_core(name);
		KTEST_EXPECT_EQ(t, c.err, 0);
		// Nothing seeks on a pipe: the holes came as zeroes, and the whole layout is there.
		if (c.data && parse(t, c, L64, p)) {
			const segment *area = segment_at(*p, CORE_AREA);
			KTEST_EXPECT(t, area && area->filesz == CORE_AREA_SIZE);
			KTEST_EXPECT(t, area && c.data[area->offset + 1] == 10);
		}
		kvfree(a.data);
		kvfree(c.data);
		remove_core(name);
		remove_core(args);
	}
	core_pipe_limit = 0;
	snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "core");
	kfree(p);
	kfree(r);
}

// A set-user-ID program's core, with fs.suid_dumpable 2, is root's: not to a name relative
// to wherever the process was, and an absolute one is made by root whatever the process's
// ids were.
void set_id_program_dumps_as_root(struct ktest *t)
{
	exec_program::run *r = static_cast<exec_program::run *>(kzalloc(sizeof(*r), GFP_KERNEL));
	KTEST_EXPECT(t, r);
	if (!r)
		return;
	const char *path = "/setid_crash";
	KTEST_EXPECT_EQ(t, exec_program::install(path, core_crash_a64, (size_t)(core_crash_a64_end - core_crash_a64)), 0);
	struct file *f = filp_open(path, O_RDONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f)) {
		kfree(r);
		return;
	}
	struct inode *inode = file_inode(f);
	inode->i_uid = KUIDT_INIT(1000);
	inode->i_mode = S_IFREG | 04755;
	int saved_mode = suid_dumpable;
	suid_dumpable = SUID_DUMP_ROOT;
	const struct {
		const char *pattern, *fmt;
		bool file;
	} cases[] = {
		{"relative.%p", "relative.%d", false},
		{"/rooted.%p", "/rooted.%d", true},
	};
	for (const auto &k : cases) {
		snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", k.pattern);
		// Not written again: a write would drop the set-user-ID bit.
		int status = run_crash(r, path, core_crash_a64, core_crash_a64_end, 0, RLIM_INFINITY, false);
		KTEST_EXPECT_EQ(t, status, k.file ? SIGSEGV_ | 0x80 : SIGSEGV_);
		char name[40];
		snprintf(name, sizeof(name), k.fmt, r->pid);
		struct file *core = filp_open(name, O_RDONLY, 0);
		KTEST_EXPECT_EQ(t, IS_ERR(core), !k.file);
		if (!IS_ERR(core)) {
			KTEST_EXPECT_EQ(t, __kuid_val(file_inode(core)->i_uid), 0U);
			KTEST_EXPECT_EQ(t, file_inode(core)->i_mode & 0777, 0600U);
			fput(core);
		}
		remove_core(name);
	}
	suid_dumpable = saved_mode;
	inode->i_uid = KUIDT_INIT(0);
	inode->i_mode = S_IFREG | 0755;
	fput(f);
	kfree(r);
	snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "core");
}

const struct ktest_case coredump_cases[] = {
	KTEST_CASE(native_core),
	KTEST_CASE(native_threads_core),
	KTEST_CASE(compat_core),
	KTEST_CASE(compat_threads_core),
	KTEST_CASE(core_limit_boundary),
	KTEST_CASE(core_uses_pid_names),
	KTEST_CASE(pipe_helper_core),
	KTEST_CASE(set_id_program_dumps_as_root),
	{},
};

// For tools/core-check: a core made here, printed as "coredump-export:" lines of hex for
// llvm-readelf to read on the host. Three pages are enough for the headers, the notes and
// the first areas.
void export_core(struct ktest *t)
{
	exec_program::run *r = static_cast<exec_program::run *>(kzalloc(sizeof(*r), GFP_KERNEL));
	KTEST_EXPECT(t, r);
	if (!r)
		return;
	snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "/export.%p");
	int status = run_crash(r, "/export_crash", core_crash_a64, core_crash_a64_end, 0, 3 * 4096);
	KTEST_EXPECT_EQ(t, status, SIGSEGV_ | 0x80);
	char name[32];
	snprintf(name, sizeof(name), "/export.%d", r->pid);
	core_file c = read_core(name);
	KTEST_EXPECT(t, c.data && c.size > 4096 && c.size <= 3 * 4096);
	if (c.data) {
		pr_info("coredump-export: begin %zu pid %d\n", c.size, r->pid);
		constexpr size_t CHUNK = 64;
		char line[2 * CHUNK + 1];
		for (size_t off = 0; off < c.size; off += CHUNK) {
			size_t n = c.size - off < CHUNK ? c.size - off : CHUNK;
			for (size_t i = 0; i < n; i++)
				snprintf(line + 2 * i, 3, "%02x", c.data[off + i]);
			line[2 * n] = 0;
			pr_info("coredump-export: %s\n", line);
		}
		pr_info("coredump-export: end\n");
	}
	kvfree(c.data);
	remove_core(name);
	kfree(r);
	snprintf(core_pattern, CORENAME_MAX_SIZE, "%s", "core");
}

const struct ktest_case coredump_export_cases[] = {
	KTEST_CASE(export_core),
	{},
};

} // namespace

KTEST_SUITE(coredump, coredump_cases);
KTEST_SUITE(coredump_export, coredump_export_cases);
