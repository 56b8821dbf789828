// SEOmbri's socket checks from a confined 64-bit program (usr/seombri_net.c): the network
// test policy loaded and enforcing, the program in user_t. Peers' contexts come back with
// their NUL, user_t's connect and datagram to peer_t's sockets and its request for a new
// link on the route socket are refused, and sockets made after "sockcreate" carry its context. The denials reach the
// console as audit records, which the test's patterns look for.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/string.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/seombri_net_slots.h"

KTEST_INCBIN(seombri_net_a64, OMBRI_USR_DIR "/seombri_net.a64.exec");
KTEST_INCBIN(seombri_net_policy, OMBRI_SEOMBRI_POLICY_DIR "/net-qemu.bin");

namespace {

bool text_is(const exec_program::results &r, int which, const char *want)
{
	const char *t = (const char *)r.bytes + N_TEXT_OFF + which * N_TEXT_SIZE;
	size_t n = strlen(want) + 1; // with its NUL
	return !memcmp(t, want, n);
}

void seombri_net_64(struct ktest *t)
{
	static exec_program::results r;
	KTEST_EXPECT_EQ(t, exec_program::install("/seombri.bin", seombri_net_policy,
						 (size_t)(seombri_net_policy_end - seombri_net_policy), 0644),
			0);
	KTEST_EXPECT_EQ(t, exec_program::run_image(&r, "/seombri_net.a64", seombri_net_a64, seombri_net_a64_end), 0);
	const char user[] = "system_u:system_r:user_t";
	KTEST_EXPECT_EQ(t, r.slot(N_DONE), 1);
	KTEST_EXPECT_EQ(t, r.slot(N_LOAD), (long)(seombri_net_policy_end - seombri_net_policy));
	KTEST_EXPECT_EQ(t, r.slot(N_ENFORCE), 1);
	KTEST_EXPECT_EQ(t, r.slot(N_CURRENT), (long)strlen(user));
	KTEST_EXPECT_EQ(t, r.slot(N_PAIR), 0);
	KTEST_EXPECT_EQ(t, r.slot(N_PEERSEC_A), 0);
	KTEST_EXPECT_EQ(t, r.slot(N_PEERSEC_A_LEN), (long)sizeof(user));
	KTEST_EXPECT(t, text_is(r, N_TEXT_A, user));
	KTEST_EXPECT_EQ(t, r.slot(N_PEERSEC_B), 0);
	KTEST_EXPECT(t, text_is(r, N_TEXT_B, user));
	KTEST_EXPECT_EQ(t, r.slot(N_UNCONNECTED), 0);
	KTEST_EXPECT(t, text_is(r, N_TEXT_UNCONNECTED, "system_u:system_r:unlabeled_t"));
	KTEST_EXPECT_EQ(t, r.slot(N_DGRAM_PEERSEC), -ENOPROTOOPT);
	KTEST_EXPECT_EQ(t, r.slot(N_SOCKCREATE_PEER), (long)strlen("system_u:system_r:peer_t"));
	KTEST_EXPECT_EQ(t, r.slot(N_LISTEN), 0);
	KTEST_EXPECT_EQ(t, r.slot(N_DGRAM_BIND), 0);
	KTEST_EXPECT_EQ(t, r.slot(N_SOCKCREATE_CLEAR), 1);
	KTEST_EXPECT_EQ(t, r.slot(N_CONNECT), -EACCES);
	KTEST_EXPECT_EQ(t, r.slot(N_SENDTO), -EACCES);
	KTEST_EXPECT(t, r.slot(N_ROUTE_SOCKET) >= 0);
	KTEST_EXPECT_EQ(t, r.slot(N_ROUTE_NEWLINK), -EACCES);
	KTEST_EXPECT_EQ(t, r.slot(N_SOCKCREATE_SOCK), (long)strlen("system_u:system_r:sock_t"));
	KTEST_EXPECT_EQ(t, r.slot(N_SOCK_PAIR), 0);
	KTEST_EXPECT_EQ(t, r.slot(N_SOCK_PEERSEC), 0);
	KTEST_EXPECT(t, text_is(r, N_TEXT_SOCK, "system_u:system_r:sock_t"));
}

struct ktest_case seombri_net_cases[] = {
	KTEST_CASE(seombri_net_64),
	{},
};

} // namespace

KTEST_SUITE(seombri_net, seombri_net_cases);
