// Loading the build's test modules on the real processor, from a user program making the
// system calls (usr/module_calls.c, both ABIs): refusals, a load with parameters whose init
// calls the kernel (through veneers when the module area is far from the kernel's text),
// the module's patched alternative, its static-key site, its own exception fix-up, "%pS" of
// its code, its note in sysfs, an importer that keeps it loaded (and one built against a
// changed header of it, refused), and the unloads. On a Cortex-A53 the module
// with an ADRP at a forbidden page offset loads and runs.
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/kallsyms.h>
#include <ombri/ktest.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "../../fs/tests/exec_program.h"
#include "../../fs/tests/kernel_mount.h"

KTEST_INCBIN(module_calls_a64, OMBRI_USR_DIR "/module_calls.a64.exec");
KTEST_INCBIN(module_calls_a32, OMBRI_USR_DIR "/module_calls.a32.exec");
KTEST_INCBIN(ko_test, OMBRI_TEST_MODULES_DIR "/ombri_test.ko");
KTEST_INCBIN(ko_user, OMBRI_TEST_MODULES_DIR "/ombri_test_user.ko");
KTEST_INCBIN(ko_ret1, OMBRI_TEST_MODULES_DIR "/ombri_test_ret1.ko");
KTEST_INCBIN(ko_adrp, OMBRI_TEST_MODULES_DIR "/ombri_test_adrp.ko");
KTEST_INCBIN(ko_user_changed, OMBRI_TEST_MODULES_DIR "/ombri_test_user_changed.ko");

namespace {

#define REQUIRE(t, cond) do { \
	KTEST_EXPECT(t, cond); \
	if (!(cond)) \
		return; \
} while (0)

enum { CALL_INIT = 1, CALL_FINIT = 2, CALL_DELETE = 3, CALL_INIT_SHORT = 4 };
enum { M_TEST, M_USER, M_RET1, M_ADRP, M_USER_CHANGED };

// One call of the user program; its result (slot 0), or a marker when the run failed.
s64 user_call(struct ktest *t, unsigned call, unsigned which, unsigned flags = 0, bool aarch32 = false)
{
	exec_program::results r;
	u64 mode = call | which << 8 | flags << 16;
	int status = aarch32 ? exec_program::run_image(&r, "/module_calls.a32", module_calls_a32, module_calls_a32_end, mode)
			     : exec_program::run_image(&r, "/module_calls.a64", module_calls_a64, module_calls_a64_end, mode);
	KTEST_EXPECT_EQ(t, status, 0);
	return status ? 0x7fff : r.slot(0);
}

void install_modules(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::install("/ombri_test.ko", ko_test, ko_test_end - ko_test, 0644), 0);
	KTEST_EXPECT_EQ(t, exec_program::install("/ombri_test_user.ko", ko_user, ko_user_end - ko_user, 0644), 0);
	KTEST_EXPECT_EQ(t, exec_program::install("/ombri_test_ret1.ko", ko_ret1, ko_ret1_end - ko_ret1, 0644), 0);
	KTEST_EXPECT_EQ(t, exec_program::install("/ombri_test_adrp.ko", ko_adrp, ko_adrp_end - ko_adrp, 0644), 0);
	KTEST_EXPECT_EQ(t, exec_program::install("/ombri_test_user_changed.ko", ko_user_changed,
						 ko_user_changed_end - ko_user_changed, 0644), 0);
}

template <typename F> F module_fn(const char *name) { return (F)kallsyms_lookup_name(name); }

struct module *loaded(const char *name)
{
	mutex_lock(&module_mutex);
	struct module *mod = find_module(name);
	mutex_unlock(&module_mutex);
	return mod;
}

// Installs the files, loads one module from user space and finds it live; NULL otherwise.
struct module *load_live(struct ktest *t, unsigned call, unsigned which, const char *name)
{
	install_modules(t);
	KTEST_EXPECT_EQ(t, user_call(t, call, which), 0);
	struct module *mod = loaded(name);
	KTEST_EXPECT(t, mod != nullptr);
	if (mod)
		KTEST_EXPECT_EQ(t, mod->state, MODULE_STATE_LIVE);
	return mod;
}

void refusals_from_user_space(struct ktest *t)
{
	install_modules(t);
	KTEST_EXPECT_EQ(t, user_call(t, CALL_INIT_SHORT, M_TEST), -ENOEXEC);
	KTEST_EXPECT_EQ(t, user_call(t, CALL_FINIT, M_TEST, 4), -EINVAL);
	KTEST_EXPECT_EQ(t, user_call(t, CALL_FINIT, M_TEST, MODULE_INIT_IGNORE_VERMAGIC), -ENOEXEC);
	KTEST_EXPECT_EQ(t, user_call(t, CALL_FINIT, M_TEST, MODULE_INIT_IGNORE_MODVERSIONS), -ENOEXEC);
	KTEST_EXPECT_EQ(t, user_call(t, CALL_DELETE, M_TEST), -ENOENT);
	KTEST_EXPECT(t, loaded("ombri_test") == nullptr);
}

void loads_runs_and_unloads(struct ktest *t)
{
	struct module *mod = load_live(t, CALL_INIT, M_TEST, "ombri_test");
	if (!mod)
		return;
	KTEST_EXPECT_EQ(t, user_call(t, CALL_INIT, M_TEST), -EEXIST);

	auto answer = module_fn<int (*)(void)>("ombri_test:ombri_test_answer");
	auto num_names = module_fn<unsigned (*)(void)>("ombri_test:ombri_test_num_names");
	auto name = module_fn<const char *(*)(unsigned)>("ombri_test:ombri_test_name");
	auto init_calls = module_fn<int (*)(void)>("ombri_test:ombri_test_init_calls");
	auto alt = module_fn<unsigned long (*)(void)>("ombri_test:ombri_test_alt");
	auto branch = module_fn<int (*)(void)>("ombri_test:ombri_test_branch");
	auto key_set = module_fn<void (*)(int)>("ombri_test:ombri_test_key_set");
	auto user_read = module_fn<int (*)(unsigned long)>("ombri_test:ombri_test_user_read");
	auto fn = module_fn<int (*)(int)>("ombri_test:ombri_test_fn");
	REQUIRE(t, answer && num_names && name && init_calls && alt && branch && key_set && user_read && fn);
	KTEST_EXPECT_EQ(t, answer(), 42);
	KTEST_EXPECT_EQ(t, num_names(), 2u);
	KTEST_EXPECT(t, !strcmp(name(0), "a") && !strcmp(name(1), "b"));
	KTEST_EXPECT_EQ(t, init_calls(), 1);
	KTEST_EXPECT_EQ(t, alt(), cpus_have_const_cap(ARM64_HAS_32BIT_EL0) ? 1UL : 0UL);
	KTEST_EXPECT_EQ(t, branch(), 0);
	key_set(1);
	KTEST_EXPECT_EQ(t, branch(), 1);
	key_set(0);
	KTEST_EXPECT_EQ(t, branch(), 0);
	KTEST_EXPECT_EQ(t, user_read(0x10), -EFAULT);
	KTEST_EXPECT_EQ(t, fn(4), 13);

	// Veneers only when the module lies beyond a branch's reach, one per target: the init's
	// two calls of printk share one; the core text calls printk and the two key switches.
	long distance = (long)((unsigned long)mod->core_layout.base - (unsigned long)&printk);
	bool far = distance > (128L << 20) || distance < -(128L << 20);
	pr_info("module_loader: module area %s the kernel's text\n", far ? "out of reach of" : "within reach of");
	KTEST_EXPECT_EQ(t, mod->arch.init.plt_num_entries, far ? 1 : 0);
	KTEST_EXPECT_EQ(t, mod->arch.core.plt_num_entries, far ? 3 : 0);

	char buf[KSYM_SYMBOL_LEN];
	snprintf(buf, sizeof(buf), "%pS", (void *)fn);
	pr_info("module_loader: %s\n", buf);
	KTEST_EXPECT(t, !strncmp(buf, "ombri_test_fn+0x0/0x", 20));
	KTEST_EXPECT(t, strstr(buf, " [ombri_test]") != nullptr);

	// The module's note, read through sysfs as a user's tools would.
	{
		kernel_mount sys("sysfs");
		REQUIRE(t, sys.mnt != nullptr);
		struct file *f = file_open_root(sys.mnt->mnt_root, sys.mnt, "module/ombri_test/notes/.note.ombri_test",
						O_RDONLY, 0);
		REQUIRE(t, !IS_ERR(f));
		static const char note[] = "\x06\0\0\0\x04\0\0\0\x01\0\0\0Ombri\0\0\0note";
		char buf[64];
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), (ssize_t)sizeof(note) - 1);
		KTEST_EXPECT(t, !memcmp(buf, note, sizeof(note) - 1));
		KTEST_EXPECT_EQ(t, file_inode(f)->i_mode & 0777, 0444);
		fput(f);
	}

	// An importer built against a changed record of the exporter disagrees about the version
	// of the export that reaches it, and leaves nothing behind.
	KTEST_EXPECT_EQ(t, user_call(t, CALL_FINIT, M_USER_CHANGED), -EINVAL);
	KTEST_EXPECT(t, loaded("ombri_test_user") == nullptr);
	KTEST_EXPECT_EQ(t, module_refcount(mod), 0);
	// The importer keeps the exporter; the 32-bit table unloads it.
	KTEST_EXPECT_EQ(t, user_call(t, CALL_FINIT, M_USER), 0);
	auto result = module_fn<int (*)(void)>("ombri_test_user:ombri_test_user_result");
	REQUIRE(t, result != nullptr);
	KTEST_EXPECT_EQ(t, result(), 120);
	KTEST_EXPECT_EQ(t, user_call(t, CALL_DELETE, M_TEST), -EWOULDBLOCK);
	KTEST_EXPECT_EQ(t, user_call(t, CALL_DELETE, M_USER, 0, true), 0);
	KTEST_EXPECT_EQ(t, user_call(t, CALL_DELETE, M_TEST), 0);
	KTEST_EXPECT(t, loaded("ombri_test") == nullptr);
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("ombri_test:ombri_test_fn"), 0UL);

	// A later report names the module last unloaded.
	ktest_expect_warnings(t, 1);
	WARN(1, "module_loader: a report after the unload\n");
}

void init_returning_one_stays_live(struct ktest *t)
{
	if (!load_live(t, CALL_FINIT, M_RET1, "ombri_test_ret1"))
		return;
	KTEST_EXPECT_EQ(t, user_call(t, CALL_DELETE, M_RET1), -EBUSY);
}

// With erratum 843419 the ADRP at offset 0xff8 is rewritten; either way it finds its data.
void adrp_at_a_forbidden_offset(struct ktest *t)
{
	install_modules(t);
	KTEST_EXPECT_EQ(t, user_call(t, CALL_INIT, M_ADRP), 0);
	auto fn = module_fn<unsigned long (*)(void)>("ombri_test_adrp:ombri_test_adrp");
	unsigned long data = kallsyms_lookup_name("ombri_test_adrp:ombri_test_adrp_data");
	REQUIRE(t, fn && data);
	KTEST_EXPECT_EQ(t, (unsigned long)fn & 0xfff, 0xff8UL);
	KTEST_EXPECT_EQ(t, fn(), data);
	KTEST_EXPECT_EQ(t, *(u64 *)data, 0x0123456789abcdefULL);
	pr_info("module_loader: erratum 843419 %s\n", cpus_have_const_cap(ARM64_WORKAROUND_843419) ? "on" : "off");
	KTEST_EXPECT_EQ(t, user_call(t, CALL_DELETE, M_ADRP), 0);
}

const struct ktest_case module_loader_cases[] = {
	KTEST_CASE(refusals_from_user_space),
	KTEST_CASE(loads_runs_and_unloads),
	KTEST_CASE(init_returning_one_stays_live),
	KTEST_CASE(adrp_at_a_forbidden_offset),
	{},
};

} // namespace

KTEST_SUITE(module_loader, module_loader_cases);
