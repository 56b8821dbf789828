// The module loader over the build's own test modules (relocatable AArch64 objects): each
// image is loaded into module memory of the host, relocated against a table of kernel
// exports, and then seen through sysfs, /proc/modules, /proc/kallsyms and the symbol
// lookups. The host cannot run Arm code: the start-up and exit routines are handed to a
// recorder that answers as the routine would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../../fs/proc/tests/proc_fixture.h"
#include "../../fs/sysfs/tests/sysfs_mount.h"
#include "../../lib/tests/console_text.h"

#include <ombri/completion.h>
#include <ombri/export.h>
#include <ombri/jump_label.h>
#include <ombri/kallsyms.h>
#include <ombri/module.h>
#include <ombri/moduleparam.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

#include "../kallsyms_internal.h"
#include "../module_internal.h"
#include "../params_internal.h"

// Called directly, both entry points show which check answers first: the tests pass a descriptor
// of -1 or a null name, so the error that comes back tells how far the call got.
extern "C" long sys_finit_module(int fd, const char *uargs, int flags);
extern "C" long sys_delete_module(const char *name_user, unsigned int flags);

namespace {

// The kernel's exports the test modules import, sorted by name.
const struct kernel_symbol kernel_exports[] = {
	{(unsigned long)&param_array_ops, "param_array_ops", nullptr},
	{(unsigned long)&param_ops_bool, "param_ops_bool", nullptr},
	{(unsigned long)&param_ops_charp, "param_ops_charp", nullptr},
	{(unsigned long)&param_ops_int, "param_ops_int", nullptr},
	{(unsigned long)&printk, "printk", nullptr},
	{(unsigned long)&static_key_count, "static_key_count", nullptr},
	{(unsigned long)&static_key_disable, "static_key_disable", nullptr},
	{(unsigned long)&static_key_enable, "static_key_enable", nullptr},
};

// Module names in the order their routines were called. The tests compare whole vectors, so these
// must be emptied before each use; run() does that, and the test that does not go through run()
// clears init_ran itself.
std::vector<std::string> init_ran, exit_ran;
// The answer record_init gives for whichever module is loading. run() sets it back to 0, so a
// failure chosen by one test does not reach the next.
int init_result;

// An init routine that runs until the test lets it finish, for the module named here.
const char *held_init;
// Atomic because the loading task sets it while the test's own thread polls it.
std::atomic<bool> init_holding;
struct completion init_release;

// Stands in for the call of a module's init routine; the routine's address is ignored. The name is
// recorded before any waiting, so a held init already counts as run, and init_result is read only
// after the release.
int record_init(struct module *mod, int (*)(void))
{
	init_ran.push_back(mod->name);
	if (held_init && !strcmp(mod->name, held_init)) {
		init_holding = true;
		wait_for_completion(&init_release);
		init_holding = false;
	}
	return init_result;
}
void record_exit(struct module *mod, void (*)(void)) { exit_ran.push_back(mod->name); }

// A file that cannot be opened fails the test but does not stop it: the caller then gets an empty
// vector. OMBRI_BINARY_DIR names the build directory, with the current directory as the fallback.
std::vector<char> module_file(const std::string &name)
{
	const char *dir = getenv("OMBRI_BINARY_DIR");
	std::ifstream f(std::string(dir ? dir : ".") + "/modules/" + name + ".ko", std::ios::binary);
	EXPECT_TRUE(f.good()) << name;
	return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// The ELF pieces a case changes before it loads.
struct elf_view {
	// A reference to the caller's bytes, so a change made through the view is in the image that is
	// loaded afterwards. Pointers handed out by the methods hold only while the vector keeps its
	// size.
	std::vector<char> &b;
	Elf64_Ehdr *eh() { return (Elf64_Ehdr *)b.data(); }
	// e_shoff counts bytes, so it is added to the char pointer before the cast; the index is added
	// after it and steps over whole section headers.
	Elf64_Shdr *sh(unsigned i) { return (Elf64_Shdr *)(b.data() + eh()->e_shoff) + i; }
	const char *name(unsigned i) { return b.data() + sh(eh()->e_shstrndx)->sh_offset + sh(i)->sh_name; }
	Elf64_Shdr *find(const char *n)
	{
		// Section 0 is the reserved empty entry of an ELF file, so the search starts at 1.
		for (unsigned i = 1; i < eh()->e_shnum; i++)
			if (!strcmp(name(i), n))
				return sh(i);
		// The cases use the result without looking at it, so a name they pass must be a section of
		// the object they change.
		return nullptr;
	}
	char *bytes(Elf64_Shdr *s) { return b.data() + s->sh_offset; }
	// The text inside .modinfo after "key=".
	char *modinfo(const char *key)
	{
		Elf64_Shdr *s = find(".modinfo");
		// The section is a run of NUL-terminated "key=value" strings, and the step of strlen + 1
		// also passes over padding one byte at a time. Testing for '=' right after the key keeps a
		// shorter key from matching a longer one: "ver" does not match "vermagic=", where the
		// fourth character is 'm'.
		for (char *p = bytes(s); p < bytes(s) + s->sh_size; p += strlen(p) + 1)
			if (!strncmp(p, key, strlen(key)) && p[strlen(key)] == '=')
				return p + strlen(key) + 1;
		return nullptr;
	}
};

// Loads an image (a copy in vmalloc memory, as the system call makes): the result.
int load(std::vector<char> image, const char *args = "", int flags = 0, size_t len = 0)
{
	struct load_info info = {};
	// Only the stated length can be shortened; the whole image is still copied. With len 63 the
	// loader is told of one byte less than the 64 of an Elf64_Ehdr, while 0 means the image's real
	// size.
	info.len = len ? len : image.size();
	info.hdr = (Elf64_Ehdr *)vmalloc(image.size());
	memcpy(info.hdr, image.data(), image.size());
	return load_module(&info, args, true, flags);
}

// Runs fn to its end between starting and stopping the capture. GoogleTest allows one stderr
// capture at a time, so fn must not call captured() itself. The prefixes are taken off so that
// expected messages can be compared as plain text.
std::string captured(const std::function<void()> &fn)
{
	testing::internal::CaptureStderr();
	fn();
	return console_text::without_prefixes(testing::internal::GetCapturedStderr());
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

void machine_up()
{
	// The fixtures are brought up on each call, but the loader's own set-up is done once per
	// process, since the flag outlives the call.
	static bool up;
	proc_test::machine_up();
	kernfs_test::machine_up();
	if (!up) {
		up = true;
		// The version pointer is left null, so these exports carry no values until a test puts
		// some there. Table and recorders must be in place before the first load: imports are
		// resolved from the one, and Arm routines would be called without the others.
		host_ksymtabs[0] = {kernel_exports, kernel_exports + ARRAY_SIZE(kernel_exports), nullptr};
		module_run_init = record_init;
		module_run_exit = record_exit;
		EXPECT_EQ(param_sysfs_init(), 0);
		EXPECT_EQ(proc_modules_init(), 0);
		EXPECT_EQ(kallsyms_proc_init(), 0);
	}
}

// The common frame of most tests: machine up, records emptied, init answering 0, then the body
// inside a simulated task. Modules are not unloaded here, so a body has to remove what it loads.
void run(std::function<void()> fn)
{
	machine_up();
	init_ran.clear();
	exit_ran.clear();
	init_result = 0;
	proc_test::run_in_task(std::move(fn));
}

std::string proc_modules()
{
	proc_test::proc_mount m;
	return m.read("modules");
}

// The line of one module in /proc/modules, without its address.
std::string modules_line(const std::string &name)
{
	std::string all = proc_modules();
	// The space after the name keeps "ombri_test" from matching the line of "ombri_test_user".
	size_t at = all.find(name + " ");
	if (at == std::string::npos)
		return "(none)";
	std::string line = all.substr(at, all.find('\n', at) - at);
	size_t addr = line.find(" 0x");
	// Cuts out the address, which changes from run to run, and keeps what follows it. "m 8192 0 -
	// Live 0x1000 (O)" becomes "m 8192 0 - Live ADDR (O)"; with nothing after the address, the
	// second substr starts at the line's end and adds an empty string.
	return line.substr(0, addr) + " ADDR" + line.substr(line.find(' ', addr + 1) == std::string::npos ? line.size() : line.find(' ', addr + 1));
}

// Each refusal with its error and its message, on a built object changed by one step.
struct refusal {
	const char *what;
	const char *module;
	// Null loads the object just as it was built.
	std::function<void(elf_view &)> change;
	int flags;
	// The length told to the loader; 0 takes the size of the image.
	size_t len;
	int err;
	// A part of the expected log, or null where only the error is compared.
	const char *message;
};

TEST(ModuleLoader, RefusesBadImagesWithTheirErrorsAndMessages)
{
	const refusal cases[] = {
		{"63 bytes", "ombri_test", nullptr, 0, 63, -ENOEXEC, nullptr},
		{"not relocatable", "ombri_test", [](elf_view &e) { e.eh()->e_type = 2; }, 0, 0, -ENOEXEC, nullptr},
		{"another machine", "ombri_test", [](elf_view &e) { e.eh()->e_machine = 62; }, 0, 0, -ENOEXEC, nullptr},
		{"section beyond the file", "ombri_test",
		 [](elf_view &e) { e.find(".text")->sh_offset = e.b.size(); }, 0, 0, -ENOEXEC,
		 "Module has invalid ELF structures"},
		{"vermagic ignored", "ombri_test", nullptr, MODULE_INIT_IGNORE_VERMAGIC, 0, -ENOEXEC, nullptr},
		{"versions ignored", "ombri_test", nullptr, MODULE_INIT_IGNORE_MODVERSIONS, 0, -ENOEXEC, nullptr},
		{"vermagic tail differs", "ombri_test", [](elf_view &e) { memcpy(strstr(e.modinfo("vermagic"), "SMP"), "SMQ", 3); },
		 0, 0, -ENOEXEC, "ombri_test: version magic '5.4.233-wnxt-perf SMQ preempt"},
		{"module_layout disagrees", "ombri_test",
		 [](elf_view &e) { ((struct modversion_info *)e.bytes(e.find("__versions")))->crc ^= 1; }, 0, 0, -ENOEXEC,
		 "ombri_test: disagrees about version of symbol module_layout"},
		{"relocation 281", "ombri_test",
		 [](elf_view &e) {
			 auto *r = (Elf64_Rela *)e.bytes(e.find(".rela.text"));
			 // ELF64 keeps the symbol index in the upper 32 bits of r_info and the relocation type
			 // in the lower 32. The symbol is put back unchanged and only the type becomes 281, so
			 // the refusal can come from the type alone.
			 r->r_info = (ELF64_R_SYM(r->r_info) << 32) | 281;
		 },
		 0, 0, -ENOEXEC, "module ombri_test: unsupported RELA relocation: 281"},
		{"common symbol", "ombri_test_common", nullptr, 0, 0, -ENOEXEC, "ombri_test_common: please compile with -fno-common"},
		{"no module record", "ombri_test",
		 [](elf_view &e) { e.find(".gnu.linkonce.this_module")->sh_flags = 0; }, 0, 0, -ENOEXEC,
		 "ombri_test: No module found in object"},
		{"stripped", "ombri_test_plain",
		 [](elf_view &e) { e.find(".symtab")->sh_type = SHT_PROGBITS; }, 0, 0, -ENOEXEC,
		 "ombri_test_plain: module has no symbols (stripped?)"},
		{"unknown import", "ombri_test_user", nullptr, 0, 0, -ENOENT,
		 "ombri_test_user: Unknown symbol ombri_test_fn (err -2)"},
	};
	run([&] {
		for (const refusal &c : cases) {
			// Read afresh for each case, so that one case's change does not carry over into the
			// next.
			std::vector<char> image = module_file(c.module);
			elf_view e{image};
			if (c.change)
				c.change(e);
			int err = 0;
			std::string log = captured([&] { err = load(image, "", c.flags, c.len); });
			EXPECT_EQ(err, c.err) << c.what << "\n" << log;
			if (c.message)
				EXPECT_TRUE(has(log, c.message)) << c.what << "\n" << log;
			// A refused image must leave no entry behind. Several cases use the same module name,
			// so a leftover would also turn the next refusal into a different error.
			EXPECT_EQ(modules_line(c.module), "(none)") << c.what;
		}
		EXPECT_TRUE(init_ran.empty());
	});
}

// Only the release part before the first space may differ, and only with versions.
TEST(ModuleLoader, ReleasePartOfTheVersionMagicCountsWithoutVersions)
{
	run([] {
		std::vector<char> image = module_file("ombri_test_plain");
		elf_view e{image};
		// Seven bytes replace seven, without a terminator, so the rest of the string stays: a
		// release of 5.4.233-wnxt-perf becomes 9.9.999-wnxt-perf and the words after the space are
		// untouched.
		memcpy(e.modinfo("vermagic"), "9.9.999", 7);
		EXPECT_EQ(load(image), 0);
		EXPECT_EQ(module_delete("ombri_test_plain", 0), 0);
	});
}

TEST(ModuleLoader, FinitModuleFlagsBeyondTheTwoAreInvalid)
{
	run([] {
		// The flags are checked before the descriptor is read.
		EXPECT_EQ(sys_finit_module(-1, nullptr, 4), -EINVAL);
		EXPECT_EQ(sys_finit_module(-1, nullptr, 8), -EINVAL);
		// 3 is the two known flags together. It passes the flag check, so this time the bad
		// descriptor is what gets reported.
		EXPECT_EQ(sys_finit_module(-1, nullptr, 3), -EBADF);
	});
}

TEST(ModuleLoader, LoadsWithParametersAndShowsItsFaces)
{
	run([] {
		std::string log;
		ASSERT_EQ(load(module_file("ombri_test"), "answer=42 names=a,b"), 0);
		EXPECT_EQ(init_ran, std::vector<std::string>{"ombri_test"});
		sysfs_mount s;
		EXPECT_EQ(s.read("module/ombri_test/initstate"), "live\n");
		EXPECT_EQ(s.read("module/ombri_test/parameters/answer"), "42\n");
		EXPECT_EQ(s.read("module/ombri_test/parameters/names"), "a,b\n");
		EXPECT_EQ(s.read("module/ombri_test/refcnt"), "0\n");
		EXPECT_EQ(s.read("module/ombri_test/taint"), "\n");
		// The init image is gone once init has run.
		EXPECT_EQ(s.read("module/ombri_test/initsize"), "0\n");
		// The result is the count of bytes taken, here the single "7"; reading it back adds the
		// newline.
		EXPECT_EQ(s.write("module/ombri_test/parameters/answer", "7"), 1);
		EXPECT_EQ(s.read("module/ombri_test/parameters/answer"), "7\n");

		struct module *mod;
		{
			mutex_lock(&module_mutex);
			// The lookup needs module_mutex. The pointer is used long after the unlock, which
			// holds because the module stays loaded until the module_delete near the end; it must
			// not be followed after that.
			mod = find_module("ombri_test");
			mutex_unlock(&module_mutex);
		}
		ASSERT_NE(mod, nullptr);
		EXPECT_EQ(s.read("module/ombri_test/coresize"), std::to_string(mod->core_layout.size) + "\n");
		EXPECT_EQ(modules_line("ombri_test"),
			  "ombri_test " + std::to_string(mod->core_layout.size) + " 0 - Live ADDR");
		// Text, then read-only data, then the rest: each boundary on a page.
		EXPECT_EQ(mod->core_layout.text_size % 4096, 0u);
		EXPECT_EQ(mod->core_layout.ro_size % 4096, 0u);
		EXPECT_LE(mod->core_layout.text_size, mod->core_layout.ro_size);
		EXPECT_LE(mod->core_layout.ro_size, mod->core_layout.ro_after_init_size);
		EXPECT_LE(mod->core_layout.ro_after_init_size, mod->core_layout.size);
		EXPECT_EQ(mod->init_layout.base, nullptr);

		// Symbols: by qualified name, as text with the module's name, exported ones upper-case.
		unsigned long fn = kallsyms_lookup_name("ombri_test:ombri_test_fn");
		ASSERT_NE(fn, 0UL);
		EXPECT_TRUE(within_module_core(fn, mod));
		EXPECT_TRUE(is_module_text_address(fn));
		// The text range is half open: the first byte after text_size is still in the core image
		// but no longer counts as text.
		EXPECT_FALSE(is_module_text_address((unsigned long)mod->core_layout.base + mod->core_layout.text_size));
		char buf[KSYM_SYMBOL_LEN];
		sprint_symbol(buf, fn);
		// rfind from position 0 tests the prefix only, because the function's size after "/0x"
		// depends on the build.
		EXPECT_TRUE(std::string(buf).rfind("ombri_test_fn+0x0/0x", 0) == 0) << buf;
		EXPECT_TRUE(has(buf, " [ombri_test]")) << buf;
		EXPECT_EQ(kallsyms_lookup_name("ombri_test:no_such_symbol"), 0UL);
		EXPECT_EQ(kallsyms_lookup_name("ombri_test:init_module"), 0UL) << "init symbols leave with init";
		proc_test::proc_mount m;
		std::string ks = m.read("kallsyms");
		EXPECT_TRUE(has(ks, " T ombri_test_fn\t[ombri_test]\n")) << "exported";
		EXPECT_TRUE(has(ks, " t ombri_test_alt\t[ombri_test]\n")) << "not exported";

		// Each note of the core image as its bytes; the init image's went with init.
		const char note[] = "\x06\0\0\0\x04\0\0\0\x01\0\0\0Ombri\0\0\0note";
		// The length is given explicitly since the note contains NUL bytes; the - 1 drops the one
		// the literal adds, leaving 24 bytes.
		EXPECT_EQ(s.read("module/ombri_test/notes/.note.ombri_test"), std::string(note, sizeof(note) - 1));
		EXPECT_EQ(s.read("module/ombri_test/notes/.init.note.ombri_test"), "error -2");
		{
			struct file *f = s.open("module/ombri_test/notes/.note.ombri_test", O_RDONLY);
			ASSERT_FALSE(IS_ERR(f));
			char tail[16];
			// The note is three 4-byte words, a name padded to 8 bytes and 4 bytes of content: 12
			// + 8 + 4 = 24. From position 20 there are 4 bytes left, although 16 are asked for.
			loff_t pos = 20;
			EXPECT_EQ(kernel_read(f, tail, sizeof(tail), &pos), 4) << "a read stops at the note's end";
			EXPECT_EQ(std::string(tail, 4), "note");
			fput(f);
		}
		// Addresses only for readers who may see them, decided when the file is opened.
		{
			std::string text = s.read("module/ombri_test/sections/.text");
			unsigned long at = strtoul(text.c_str(), nullptr, 16);
			// An address below the base would wrap to a huge unsigned value, so this one
			// comparison checks both ends of the text.
			EXPECT_TRUE(at - (unsigned long)mod->core_layout.base < mod->core_layout.text_size) << text;
			int saved = kptr_restrict;
			kptr_restrict = 2;
			std::string hidden = proc_modules(), syms = m.read("kallsyms");
			std::string hidden_text = s.read("module/ombri_test/sections/.text");
			// Put back before the next reads, as the last check of this block expects the real
			// base address again.
			kptr_restrict = saved;
			EXPECT_EQ(hidden_text, "0x0000000000000000\n");
			EXPECT_TRUE(has(hidden, "ombri_test " + std::to_string(mod->core_layout.size) + " 0 - Live 0x0000000000000000\n"))
				<< hidden;
			EXPECT_TRUE(has(syms, "0000000000000000 T ombri_test_fn\t[ombri_test]\n"));
			char shown[32];
			snprintf(shown, sizeof(shown), " Live 0x%016lx", (unsigned long)mod->core_layout.base);
			EXPECT_TRUE(has(proc_modules(), shown)) << proc_modules();
		}

		// A user makes the module busy; the user goes first.
		ASSERT_EQ(load(module_file("ombri_test_user")), 0);
		// The count is followed by the users, each with a comma, where an unused module shows "-".
		EXPECT_EQ(modules_line("ombri_test"),
			  "ombri_test " + std::to_string(mod->core_layout.size) + " 1 ombri_test_user, Live ADDR");
		EXPECT_EQ(s.read("module/ombri_test/refcnt"), "1\n");
		EXPECT_EQ(s.read("module/ombri_test/holders/ombri_test_user/initstate"), "live\n");
		EXPECT_EQ(module_delete("ombri_test", 0), -EWOULDBLOCK);
		EXPECT_EQ(load(module_file("ombri_test")), -EEXIST);
		EXPECT_EQ(module_delete("ombri_test_user", 0), 0);
		EXPECT_EQ(module_delete("ombri_test", 0), 0);
		// The exact list also shows that the refused unload above ran no exit routine.
		EXPECT_EQ(exit_ran, (std::vector<std::string>{"ombri_test_user", "ombri_test"}));
		EXPECT_EQ(module_delete("ombri_test", 0), -ENOENT);
		EXPECT_EQ(kallsyms_lookup_name("ombri_test:ombri_test_fn"), 0UL);
		EXPECT_EQ(s.read("module/ombri_test/initstate"), "error -2");
		log = captured([] { print_modules(); });
		// This expects an empty module list, so the test has to run before
		// InitReturningOneLeavesThePermanentModuleLive, whose module stays for the rest of the
		// process.
		EXPECT_TRUE(has(log, "Modules linked in: [last unloaded: ombri_test]\n")) << log;
	});
}

// The values of a module's exports follow their types, into the records they reach: an
// importer loads only against an exporter built with the same records.
TEST(ModuleLoader, ImportsAgreeOnlyWithTheRecordsTheyWereBuiltAgainst)
{
	struct {
		// These are file names. Each changed build carries the same module name as its plain
		// counterpart, which is why the messages and unloads below speak only of ombri_test and
		// ombri_test_user.
		const char *exporter, *importer;
		int err;
	} cases[] = {
		{"ombri_test", "ombri_test_user", 0},
		{"ombri_test", "ombri_test_user_changed", -EINVAL},
		{"ombri_test_changed", "ombri_test_user", -EINVAL},
		{"ombri_test_changed", "ombri_test_user_changed", 0},
	};
	run([&] {
		for (auto &c : cases) {
			std::string what = std::string(c.importer) + " against " + c.exporter;
			ASSERT_EQ(load(module_file(c.exporter)), 0) << what;
			int err = 1;
			std::string log = captured([&] { err = load(module_file(c.importer)); });
			EXPECT_EQ(err, c.err) << what << "\n" << log;
			EXPECT_EQ(has(log, "ombri_test_user: disagrees about version of symbol ombri_test_record_answer\n"),
				  c.err != 0)
				<< what << "\n" << log;
			// Only the export whose records changed disagrees.
			EXPECT_FALSE(has(log, "version of symbol ombri_test_fn")) << what << "\n" << log;
			// The importer is present only when the load succeeded, and it must go first: its
			// reference would make the exporter's unload fail with -EWOULDBLOCK.
			if (!err)
				EXPECT_EQ(module_delete("ombri_test_user", 0), 0) << what;
			EXPECT_TRUE(has(modules_line("ombri_test"), " 0 - Live")) << what << ": " << modules_line("ombri_test");
			EXPECT_EQ(module_delete("ombri_test", 0), 0) << what;
		}
	});
}

// A kernel export with a value that the module's versions do not list: noted once per
// boot, and accepted.
TEST(ModuleLoader, AnImportWithoutItsVersionIsNotedOnce)
{
	// One value per export, as the table is indexed alongside the symbols. What the values are
	// does not matter, because the module has none to compare them with.
	std::vector<s32> crcs(ARRAY_SIZE(kernel_exports), 0x5eed);
	run([&] {
		host_ksymtabs[0].crcs = crcs.data();
		std::string first = captured([] { EXPECT_EQ(load(module_file("ombri_test")), 0); });
		EXPECT_EQ(module_delete("ombri_test", 0), 0);
		std::string second = captured([] { EXPECT_EQ(load(module_file("ombri_test")), 0); });
		EXPECT_EQ(module_delete("ombri_test", 0), 0);
		// The table outlives this test's vector, so the pointer has to be cleared before the
		// vector is destroyed.
		host_ksymtabs[0].crcs = nullptr;
		EXPECT_TRUE(has(first, "ombri_test: no symbol version for ")) << first;
		EXPECT_FALSE(has(second, "no symbol version")) << second;
	});
}

// An importer of a module still in its init routine waits for it on the clock: it loads
// once the init finishes within 30 s, and gives up with the lookup's -EBUSY after them.
TEST(ModuleLoader, AnImporterWaitsUpTo30sForItsExportersInit)
{
	// run() is not used here: two loads must be in progress at once, each in its own task, while
	// this thread moves the clock.
	machine_up();
	for (bool finishes : {true, false}) {
		init_ran.clear();
		init_result = 0;
		init_completion(&init_release);
		held_init = "ombri_test";
		// Both start at 1, which neither load is expected to return, so a result that was not
		// written cannot pass for a success.
		std::atomic<int> exporter{1}, importer{1};
		sim_task a, b;
		a.start(1, [&] { exporter = load(module_file("ombri_test")); });
		// The importer may start only once the exporter is inside its init routine; earlier, it
		// might not find the symbol at all, and later there would be nothing to wait for.
		ASSERT_TRUE(wait_until([] { return init_holding.load(); }));
		testing::internal::CaptureStderr();
		b.start(2, [&] { importer = load(module_file("ombri_test_one")); });
		// The clock must not move until the importer is asleep on the queue. Ticks passed before
		// its timeout began would not count towards the 30 s, and the check one jiffy short of
		// them would prove nothing.
		ASSERT_TRUE(wait_until([] { return queued_on(&module_wq) == 1; }));
		for (int i = 0; i < 30 * HZ - 1; i++)
			jiffy_passes();
		settle();
		EXPECT_FALSE(b.done()) << "still waiting one jiffy before 30 s";
		if (finishes) {
			complete(&init_release);
			ASSERT_TRUE(b.finish());
		} else {
			// The wheel may round a timer this far out up by a few jiffies, never down.
			ASSERT_TRUE(b.finish_ticking());
			// Here the exporter is released only after the importer has given up, so that the
			// timeout and not the end of init is what woke it. Without the release the exporter's
			// task could not finish.
			complete(&init_release);
		}
		std::string log = console_text::without_prefixes(testing::internal::GetCapturedStderr());
		ASSERT_TRUE(a.finish());
		// Cleared only after the exporter's task has ended, since record_init reads it there. Left
		// set, it would hold the next load of ombri_test.
		held_init = nullptr;
		EXPECT_EQ(exporter, 0);
		if (finishes) {
			EXPECT_EQ(importer, 0) << log;
			EXPECT_FALSE(has(log, "gave up")) << log;
		} else {
			EXPECT_EQ(importer, -EBUSY) << log;
			EXPECT_TRUE(has(log, "ombri_test_one: gave up waiting for init of module ombri_test.\n")) << log;
			EXPECT_TRUE(has(log, "ombri_test_one: Unknown symbol ombri_test_fn (err -16)\n")) << log;
		}
		proc_test::run_in_task([&] {
			// Only the round in which init finished in time has an importer to remove, and it goes
			// before the module it uses.
			if (finishes)
				EXPECT_EQ(module_delete("ombri_test_one", 0), 0);
			EXPECT_EQ(module_delete("ombri_test", 0), 0);
		});
	}
}

// With the exporter loaded, the symbol is found and the refusal is about the namespace: -EINVAL,
// unlike the -ENOENT of an import nobody exports.
TEST(ModuleLoader, NamespacedExportNeedsItsImport)
{
	run([] {
		ASSERT_EQ(load(module_file("ombri_test")), 0);
		int err = 0;
		std::string log = captured([&] { err = load(module_file("ombri_test_nons")); });
		EXPECT_EQ(err, -EINVAL) << log;
		EXPECT_TRUE(has(log, "ombri_test_nons: module uses symbol (ombri_test_ns_fn) from namespace OMBRI_TEST_NS, "
				     "but does not import it."))
			<< log;
		// The refused importer left no reference behind.
		EXPECT_TRUE(has(modules_line("ombri_test"), " 0 - Live")) << modules_line("ombri_test");
		EXPECT_EQ(module_delete("ombri_test", 0), 0);
	});
}

TEST(ModuleLoader, InitReturningOneLeavesThePermanentModuleLive)
{
	run([] {
		// A positive answer is reported but does not fail the load, whose result is 0 and not 1.
		init_result = 1;
		int err = 0;
		std::string log = captured([&] { err = load(module_file("ombri_test_ret1")); });
		EXPECT_EQ(err, 0);
		EXPECT_TRUE(has(log, "do_init_module: 'ombri_test_ret1'->init suspiciously returned 1, it should follow 0/-E "
				     "convention\ndo_init_module: loading module anyway...\n"))
			<< log;
		EXPECT_TRUE(has(modules_line("ombri_test_ret1"), " 0 [permanent], Live ADDR")) << modules_line("ombri_test_ret1");
		// An init without an exit can never go.
		EXPECT_EQ(module_delete("ombri_test_ret1", 0), -EBUSY);
		// A negative answer does fail the load: the error is passed on as it is and the module is
		// taken out of the list again.
		init_result = -ENODEV;
		EXPECT_EQ(load(module_file("ombri_test")), -ENODEV);
		EXPECT_EQ(modules_line("ombri_test"), "(none)");
	});
}

TEST(ModuleLoader, OutOfTreeModuleTaintsAndShowsItsLetter)
{
	run([] {
		std::string log = captured([] { EXPECT_EQ(load(module_file("ombri_test_oot")), 0); });
		// The kernel-wide taint and the module's own letter are separate records, so both are
		// checked.
		EXPECT_TRUE(test_taint(TAINT_OOT_MODULE));
		EXPECT_TRUE(has(modules_line("ombri_test_oot"), " Live ADDR (O)")) << modules_line("ombri_test_oot");
		sysfs_mount s;
		EXPECT_EQ(s.read("module/ombri_test_oot/taint"), "O\n");
		log = captured([] { print_modules(); });
		// The expected text stops after this entry because the permanent module of the preceding
		// test may follow it in the list.
		EXPECT_TRUE(has(log, "Modules linked in: ombri_test_oot(O)")) << log;
		EXPECT_EQ(module_delete("ombri_test_oot", 0), 0);
	});
}

// The module's own words: unknown ones and those after "--" are reported and ignored, an
// unsafe parameter taints.
TEST(ModuleLoader, ParameterWordsOfAModule)
{
	run([] {
		std::string log = captured([] { EXPECT_EQ(load(module_file("ombri_test_plain"), "bogus=1 dangerous=1 level=3 -- rest"), 0); });
		EXPECT_TRUE(has(log, "ombri_test_plain: unknown parameter 'bogus' ignored\n")) << log;
		EXPECT_TRUE(has(log, "Setting dangerous option dangerous - tainting kernel\n")) << log;
		EXPECT_TRUE(has(log, "ombri_test_plain: parameters 'rest' after `--' ignored\n")) << log;
		EXPECT_TRUE(test_taint(TAINT_USER));
		sysfs_mount s;
		// Reading 3 shows that parsing went on past the unknown word and the unsafe one before it.
		EXPECT_EQ(s.read("module/ombri_test_plain/parameters/level"), "3\n");
		EXPECT_TRUE(init_ran.empty()) << "no init routine";
		EXPECT_EQ(module_delete("ombri_test_plain", 0), 0);
		EXPECT_TRUE(exit_ran.empty());
	});
}

// Per-CPU data: every CPU's copy starts as the template, symbols point at the canonical
// copy, and each copy's addresses belong to the module.
TEST(ModuleLoader, PerCpuDataIsCopiedToEveryCpu)
{
	run([] {
		ASSERT_EQ(load(module_file("ombri_test_pcpu")), 0);
		mutex_lock(&module_mutex);
		struct module *mod = find_module("ombri_test_pcpu");
		mutex_unlock(&module_mutex);
		ASSERT_NE(mod, nullptr);
		ASSERT_NE(mod->percpu, nullptr);
		// The size sets the bounds used in the loop: offset 23 is the last byte of a copy, 24 the
		// first one outside.
		EXPECT_EQ(mod->percpu_size, 24u);
		unsigned long counter = kallsyms_lookup_name("ombri_test_pcpu:ombri_test_pcpu_counter");
		unsigned long pair = kallsyms_lookup_name("ombri_test_pcpu:ombri_test_pcpu_pair");
		EXPECT_EQ(counter - (unsigned long)mod->percpu < 24, true) << "in the canonical copy";
		int cpu;
		for_each_possible_cpu(cpu) {
			char *base = (char *)per_cpu_ptr(mod->percpu, cpu);
			unsigned long canonical = 0;
			// Subtracting the canonical base from the symbol's address gives its offset, which is
			// the same in every copy; added to this CPU's base it finds the variable there.
			EXPECT_EQ(*(int *)(base + (counter - (unsigned long)mod->percpu)), 5) << "cpu " << cpu;
			EXPECT_EQ(((long *)(base + (pair - (unsigned long)mod->percpu)))[1], 9L) << "cpu " << cpu;
			// An address inside any CPU's copy is translated back to the same offset in the
			// canonical one, here 23.
			EXPECT_TRUE(__is_module_percpu_address((unsigned long)base + 23, &canonical)) << "cpu " << cpu;
			EXPECT_EQ(canonical, (unsigned long)mod->percpu + 23);
			EXPECT_FALSE(is_module_percpu_address((unsigned long)base + 24)) << "cpu " << cpu;
		}
		EXPECT_EQ(module_delete("ombri_test_pcpu", 0), 0);
	});
}

// Once modules are disabled, neither loads nor unloads happen.
TEST(ModuleLoader, DisabledModulesRefuseLoadsAndUnloads)
{
	run([] {
		ASSERT_EQ(load(module_file("ombri_test_plain")), 0);
		modules_disabled = 1;
		// The ban is checked before the arguments: with modules enabled, this descriptor gives
		// -EBADF.
		EXPECT_EQ(sys_finit_module(-1, nullptr, 0), -EPERM);
		EXPECT_EQ(sys_delete_module(nullptr, 0), -EPERM);
		// The flag is global, so it is cleared before the module is removed and before later tests
		// load theirs.
		modules_disabled = 0;
		EXPECT_EQ(module_delete("ombri_test_plain", 0), 0);
	});
}

TEST(ModuleLoader, ReferencesKeepAModuleUntilPut)
{
	run([] {
		ASSERT_EQ(load(module_file("ombri_test_plain")), 0);
		mutex_lock(&module_mutex);
		struct module *mod = find_module("ombri_test_plain");
		mutex_unlock(&module_mutex);
		ASSERT_NE(mod, nullptr);
		EXPECT_TRUE(try_module_get(mod));
		EXPECT_EQ(module_refcount(mod), 1);
		// The one reference taken above is enough to refuse the unload; once it is put back, the
		// same call succeeds. After that, mod must not be used.
		EXPECT_EQ(module_delete("ombri_test_plain", 0), -EWOULDBLOCK);
		EXPECT_EQ(mod->state, MODULE_STATE_LIVE) << "a refused unload keeps it live";
		module_put(mod);
		EXPECT_EQ(module_refcount(mod), 0);
		EXPECT_EQ(module_delete("ombri_test_plain", 0), 0);
		EXPECT_TRUE(try_module_get(nullptr)) << "built-in code";
	});
}

} // namespace
