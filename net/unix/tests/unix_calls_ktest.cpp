// Unix-domain sockets from a real user program of both ABIs (usr/unix_calls.c): descriptor
// and credential passing in each ABI's control-message layout, connections, the
// multi-message calls, the queue ioctls, the answers to bad pointers and lengths with
// nothing left behind after many rounds, and four stream pairs moving 1 MiB each on four
// CPUs.
#include <ombri/af_unix.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/ktest.h>
#include <ombri/kstrtox.h>
#include <ombri/net_namespace.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/unix_calls_slots.h"

KTEST_INCBIN(unix_calls_a64, OMBRI_USR_DIR "/unix_calls.a64.exec");
KTEST_INCBIN(unix_calls_a32, OMBRI_USR_DIR "/unix_calls.a32.exec");

namespace {

exec_program::results last;

// The open-file count as "file-nr" reports it.
unsigned long open_files()
{
	for (struct ctl_table *t = files_sysctl_table; t->procname; t++) {
		if (strcmp(t->procname, "file-nr"))
			continue;
		char buf[64] = {};
		size_t len = sizeof(buf) - 1;
		loff_t pos = 0;
		if (t->proc_handler(t, 0, buf, &len, &pos))
			return 0;
		char *end = strchr(buf, '\t');
		if (end)
			*end = 0;
		unsigned long v = 0;
		kstrtoul(buf, 10, &v);
		return v;
	}
	return 0;
}

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	long unix_before = atomic_long_read(&unix_sock_count);
	int socks_before = sock_inuse_get(&init_net);
	unsigned long files_before = open_files();
	int status = exec_program::run_image(&last, aarch32 ? "/unix_calls.a32" : "/unix_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(UC_DONE), 0x600d);

	// The control-message header is 12 bytes for a 32-bit program and 16 for a 64-bit one;
	// the messages' lengths and the room they took follow from it.
	s64 hdr = aarch32 ? 12 : 16;
	s64 align = aarch32 ? 4 : 8;
	s64 rights = hdr + 4, creds = hdr + 12;
	s64 room = ((rights + align - 1) & ~(align - 1)) + ((creds + align - 1) & ~(align - 1));
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{UC_PAIR, 0},
		{UC_CMSG_HDR, hdr},
		{UC_CMSG_LEN_RIGHTS, rights},
		{UC_CMSG_LEN_CREDS, creds},
		{UC_CONTROLLEN, room},
		{UC_SENDMSG, 1},
		{UC_RECVMSG, 1},
		{UC_FD_READS, 1},
		{UC_CREDS_OK, 1},
		{UC_BIND, 0},
		{UC_LISTEN, 0},
		{UC_CONNECT, 0},
		{UC_ACCEPT4, 1},
		{UC_NAMELEN, 9},
		{UC_SENDMMSG, 3},
		{UC_RECVMMSG, 3},
		{UC_MMSG_LENS, 1},
		{UC_INQ, 300},
		{UC_OUTQ_POSITIVE, 1},
		{UC_BAD_NAME, -EFAULT},
		{UC_BAD_LEN, -EINVAL},
		{UC_BAD_HDR, -EFAULT},
		{UC_BAD_IOV, -EFAULT},
		{UC_BAD_CTL, -EFAULT},
		{UC_BAD_CMSG_LEN, -EINVAL},
		{UC_BAD_RECV_HDR, -EFAULT},
		{UC_BAD_LOOPS, UC_BAD_ROUNDS},
		{UC_PAIRS_OK, 4},
		{UC_PAIR_STATUS, 0},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);

	// Every socket, buffer and file of the program is gone with it.
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, atomic_long_read(&unix_sock_count), unix_before);
	KTEST_EXPECT_EQ(t, sock_inuse_get(&init_net), socks_before);
	KTEST_EXPECT_EQ(t, open_files(), files_before);
}

void program_64(struct ktest *t) { run_program(t, unix_calls_a64, unix_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, unix_calls_a32, unix_calls_a32_end, true);
}

const struct ktest_case unix_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(unix_calls, unix_calls_cases);
