// Audit under QEMU with "audit=1": rules added here, system calls made by usr/audit_calls.c
// in both ABIs, and the records kauditd prints to the console (no daemon listens), which
// the runner matches. Several suites, each booted alone, so that the kernel's print limit
// passes every record of the run.
#include <asm/cpufeature.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "../audit_internal.h"
#include "../../fs/tests/exec_program.h"
#include "../../usr/audit_calls_slots.h"

KTEST_INCBIN(audit_calls_a64, OMBRI_USR_DIR "/audit_calls.a64.exec");
KTEST_INCBIN(audit_calls_a32, OMBRI_USR_DIR "/audit_calls.a32.exec");

namespace {

exec_program::results last;

// An exit rule on one call with one more field (a value, or a string before the key's),
// and a key.
int add_rule(unsigned int nr, u32 field, u32 value, const char *str, const char *key)
{
	size_t slen = str ? strlen(str) : 0, klen = strlen(key);
	size_t size = sizeof(struct audit_rule_data) + slen + klen;
	auto *r = static_cast<struct audit_rule_data *>(kzalloc(size, GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->flags = AUDIT_FILTER_EXIT;
	r->action = AUDIT_ALWAYS;
	r->field_count = 2;
	r->fields[0] = field;
	r->fieldflags[0] = AUDIT_EQUAL;
	r->values[0] = str ? (u32)slen : value;
	r->fields[1] = AUDIT_FILTERKEY;
	r->fieldflags[1] = AUDIT_EQUAL;
	r->values[1] = (u32)klen;
	r->mask[nr / 32] = 1U << (nr % 32);
	r->buflen = (u32)(slen + klen);
	if (str)
		memcpy(r->buf, str, slen);
	memcpy(r->buf + slen, key, klen);
	int err = audit_rule_change(AUDIT_ADD_RULE, 0, r, size);
	kfree(r);
	return err;
}

int add_exit_rule(u32 arch, unsigned int nr, const char *key) { return add_rule(nr, AUDIT_ARCH, arch, nullptr, key); }

int add_path_rule(unsigned int nr, u32 field, const char *path, const char *key)
{
	return add_rule(nr, field, 0, path, key);
}

// The records reach the console only once kauditd has taken them.
void wait_for_kauditd()
{
	for (int i = 0; i < 500 && skb_queue_len(&audit_queue); i++)
		msleep(10);
	msleep(100);
}

void open_logged(struct ktest *t, bool aarch32)
{
	if (aarch32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	KTEST_EXPECT_EQ(t, audit_enabled, (u32)AUDIT_ON);
	int err = aarch32 ? add_exit_rule(AUDIT_ARCH_ARM, 322, "k1") : add_exit_rule(AUDIT_ARCH_AARCH64, 56, "k1");
	KTEST_EXPECT_EQ(t, err, 0);
	int status = aarch32 ? exec_program::run_image(&last, "/audit_calls.a32", audit_calls_a32, audit_calls_a32_end,
						       A_MODE_OPEN)
			     : exec_program::run_image(&last, "/audit_calls.a64", audit_calls_a64, audit_calls_a64_end,
						       A_MODE_OPEN);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(A_DONE), 1);
	KTEST_EXPECT_EQ(t, last.slot(A_OPEN), -ENOENT);
	wait_for_kauditd();
}

void open_logged_64(struct ktest *t) { open_logged(t, false); }

// A program registers itself as the daemon: kauditd sends it its own open's event by
// unicast, the records in their order and ending the event.
void daemon_receives(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/audit_calls.a64", audit_calls_a64, audit_calls_a64_end,
					     A_MODE_DAEMON);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(A_DONE), 1);
	KTEST_EXPECT_EQ(t, last.slot(A_DAEMON_SET), 0);
	long count = last.slot(A_DAEMON_COUNT);
	long at = -1;
	for (long i = 0; i < count; i++)
		if (last.slot(A_DAEMON_TYPES + (int)i) == AUDIT_SYSCALL)
			at = i;
	printk("audit daemon: %ld records: %lld %lld %lld %lld\n", count, last.slot(A_DAEMON_TYPES),
	       last.slot(A_DAEMON_TYPES + 1), last.slot(A_DAEMON_TYPES + 2), last.slot(A_DAEMON_TYPES + 3));
	static const long order[] = {AUDIT_SYSCALL, AUDIT_PATH, AUDIT_PROCTITLE, AUDIT_EOE};
	KTEST_EXPECT(t, at == 0 && count == 4);
	for (long i = 0; at >= 0 && i < 4 && at + i < count; i++)
		KTEST_EXPECT_EQ(t, last.slot(A_DAEMON_TYPES + (int)(at + i)), order[i]);
}
void open_logged_32(struct ktest *t) { open_logged(t, true); }

void login_once(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/audit_calls.a64", audit_calls_a64, audit_calls_a64_end, A_MODE_LOGIN);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(A_DONE), 1);
	KTEST_EXPECT_EQ(t, last.slot(A_MOUNT), 0);
	KTEST_EXPECT_EQ(t, last.slot(A_LOGINUID_UNSET), 1);
	KTEST_EXPECT_EQ(t, last.slot(A_FIRST_WRITE), 4);
	KTEST_EXPECT_EQ(t, last.slot(A_CAPSET), 0);
	KTEST_EXPECT_EQ(t, last.slot(A_SECOND_WRITE), -EPERM);
	wait_for_kauditd();
}

// The program executes itself with one argument of 10,000 plain bytes.
void exec_logged(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, add_exit_rule(AUDIT_ARCH_AARCH64, 221, "ex"), 0);
	int status = exec_program::run_image(&last, "/audit_calls.a64", audit_calls_a64, audit_calls_a64_end, A_MODE_EXEC);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(A_EXEC), 0);
	KTEST_EXPECT_EQ(t, last.slot(A_DONE), 1);
	KTEST_EXPECT_EQ(t, last.slot(A_OPEN), -ENOENT);
	wait_for_kauditd();
}

// A watch on the program's path, set before the file is written there, records the
// program's execve of itself; a rule on the program records its later open.
void watch_and_program_logged(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, add_path_rule(221, AUDIT_WATCH, "/audit_calls.a64", "wx"), 0);
	int status = exec_program::run_image(&last, "/audit_calls.a64", audit_calls_a64, audit_calls_a64_end, A_MODE_OPEN);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, add_path_rule(56, AUDIT_EXE, "/audit_calls.a64", "xe"), 0);
	status = exec_program::run_image(&last, "/audit_calls.a64", audit_calls_a64, audit_calls_a64_end, A_MODE_EXEC);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(A_EXEC), 0);
	KTEST_EXPECT_EQ(t, last.slot(A_OPEN), -ENOENT);
	wait_for_kauditd();
}

// A tree over the root directory records the program's execve of itself: the program's file
// lies below every mount the tree tagged.
void tree_logged(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, add_rule(221, AUDIT_DIR, 0, "/", "tr"), 0);
	int status = exec_program::run_image(&last, "/audit_calls.a64", audit_calls_a64, audit_calls_a64_end, A_MODE_EXEC);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(A_EXEC), 0);
	wait_for_kauditd();
}

// The classes the architecture registered at boot, and its call families.
void classes_registered(struct ktest *t)
{
	static const unsigned int again[] = {1, ~0U};
	for (int cls = AUDIT_CLASS_DIR_WRITE; cls <= AUDIT_CLASS_SIGNAL_32; cls++)
		KTEST_EXPECT_EQ(t, audit_register_class(cls, again), -EINVAL);
	struct {
		int cls;
		unsigned int nr;
		int member;
	} cases[] = {
		{AUDIT_CLASS_WRITE, 46, 1},     {AUDIT_CLASS_WRITE, 63, 0},      {AUDIT_CLASS_WRITE_32, 194, 1},
		{AUDIT_CLASS_READ, 78, 1},      {AUDIT_CLASS_READ_32, 85, 1},    {AUDIT_CLASS_DIR_WRITE, 276, 1},
		{AUDIT_CLASS_DIR_WRITE_32, 40, 1}, {AUDIT_CLASS_CHATTR, 37, 1},  {AUDIT_CLASS_CHATTR_32, 212, 1},
		{AUDIT_CLASS_SIGNAL, 129, 1},   {AUDIT_CLASS_SIGNAL, 130, 1},   {AUDIT_CLASS_SIGNAL, 131, 1},
		{AUDIT_CLASS_SIGNAL_32, 37, 1}, {AUDIT_CLASS_SIGNAL_32, 268, 1}, {AUDIT_CLASS_SIGNAL_32, 238, 1},
		{AUDIT_CLASS_SIGNAL, 132, 0},
	};
	for (auto &c : cases)
		KTEST_EXPECT_EQ(t, audit_class_has_syscall(c.cls, c.nr), c.member);
	KTEST_EXPECT_EQ(t, audit_classify_syscall((int)AUDIT_ARCH_ARM, 5), 2);
	KTEST_EXPECT_EQ(t, audit_classify_syscall((int)AUDIT_ARCH_ARM, 322), 3);
	KTEST_EXPECT_EQ(t, audit_classify_syscall((int)AUDIT_ARCH_ARM, 11), 5);
	KTEST_EXPECT_EQ(t, audit_classify_syscall((int)AUDIT_ARCH_ARM, 3), 1);
	KTEST_EXPECT_EQ(t, audit_classify_syscall((int)AUDIT_ARCH_AARCH64, 56), 3);
	KTEST_EXPECT_EQ(t, audit_classify_syscall((int)AUDIT_ARCH_AARCH64, 221), 5);
	KTEST_EXPECT_EQ(t, audit_classify_syscall((int)AUDIT_ARCH_AARCH64, 281), 5);
	KTEST_EXPECT_EQ(t, audit_classify_syscall((int)AUDIT_ARCH_AARCH64, 63), 0);
	KTEST_EXPECT_EQ(t, audit_classify_arch((int)AUDIT_ARCH_AARCH64), 0);
	KTEST_EXPECT_EQ(t, audit_classify_arch((int)AUDIT_ARCH_ARM), 1);
}

struct ktest_case audit_syscall_cases[] = {
	KTEST_CASE(classes_registered),
	KTEST_CASE(open_logged_64),
	KTEST_CASE(open_logged_32),
	KTEST_CASE(daemon_receives),
	{},
};

struct ktest_case audit_exec_cases[] = {
	KTEST_CASE(exec_logged),
	{},
};

struct ktest_case audit_watch_cases[] = {
	KTEST_CASE(watch_and_program_logged),
	{},
};

struct ktest_case audit_tree_cases[] = {
	KTEST_CASE(tree_logged),
	{},
};

struct ktest_case audit_login_cases[] = {
	KTEST_CASE(login_once),
	{},
};

} // namespace

KTEST_SUITE(audit_syscall, audit_syscall_cases);
KTEST_SUITE(audit_exec, audit_exec_cases);
KTEST_SUITE(audit_login, audit_login_cases);
KTEST_SUITE(audit_watch, audit_watch_cases);
KTEST_SUITE(audit_tree, audit_tree_cases);
