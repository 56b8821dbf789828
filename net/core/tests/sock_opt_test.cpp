// Socket-level options: each rule with the cases on both sides of its bounds, set and read
// back through kernel buffers, and once through user memory.
#include <gtest/gtest.h>

#include "sock_fixture.h"

#include <cstring>

namespace {

using sock_test::log_of;
using sock_test::run_in_task;
using sock_test::sock_pair;

// Sets and reads SOL_SOCKET options on a fresh pair and checks both the value returned to the
// caller and the sock field behind it. Most tests walk a table whose rows sit on either side of a
// bound, going through set_int and get_int for plain integers and calling the kernel entry points
// directly where the length or a structure matters. Rows of a table share one pair, so a row can
// see what earlier ones stored, and some expectations depend on that order. Where a capability is
// dropped, it stays dropped to the end of the enclosing scope, so those checks come last.
int set_int(struct socket *s, int opt, int val) { return kernel_setsockopt(s, SOL_SOCKET, opt, (char *)&val, sizeof(val)); }
// Drops the length the kernel writes back, so tests that care about a cut or empty result call
// kernel_getsockopt themselves.
int get_int(struct socket *s, int opt, int *val)
{
	int len = sizeof(*val);
	return kernel_getsockopt(s, SOL_SOCKET, opt, (char *)val, &len);
}

TEST(SockOpt, BufferSizesAreDoubledLimitedAndFloored)
{
	run_in_task([] {
		sock_pair p;
		// The value is capped at 229376, doubled, then raised to a floor of 4608 for sending or
		// 2304 for receiving. So 2304 gives exactly the send floor, 2305 gives 4610, and 229377
		// reads the same 458752 as 229376. A forced 0x7fffffff is first cut to 0x3fffffff, whose
		// double is 0x7ffffffe.
		struct {
			int opt, val, readback;
		} cases[] = {
			{SO_SNDBUF, 1000, 4608},	  {SO_SNDBUF, 2304, 4608},   {SO_SNDBUF, 2305, 4610},
			{SO_SNDBUF, 229376, 458752}, {SO_SNDBUF, 229377, 458752}, {SO_SNDBUF, -5, 4608},
			{SO_RCVBUF, 100000, 200000}, {SO_RCVBUF, 10000000, 458752}, {SO_RCVBUF, 1152, 2304},
			{SO_RCVBUF, 1153, 2306},	  {SO_RCVBUF, 0, 2304},
			// The forced forms skip the administrator's maximum, not the halved int range.
			{SO_SNDBUFFORCE, 10000000, 20000000}, {SO_RCVBUFFORCE, 0x7fffffff, 0x7ffffffe},
			{SO_RCVBUFFORCE, -1, 2304},
		};
		for (auto &c : cases) {
			EXPECT_EQ(set_int(p.a, c.opt, c.val), 0) << c.opt << "=" << c.val;
			int got = 0;
			// The forced options are for setting; their effect is read through the ordinary option
			// for the same buffer.
			int rd = c.opt == SO_SNDBUFFORCE ? SO_SNDBUF : c.opt == SO_RCVBUFFORCE ? SO_RCVBUF : c.opt;
			EXPECT_EQ(get_int(p.a, rd, &got), 0);
			EXPECT_EQ(got, c.readback) << c.opt << "=" << c.val;
		}
		// Setting a size by hand also locks it, which keeps the stack from resizing the buffer on
		// its own later.
		EXPECT_TRUE(p.ska()->sk_userlocks & SOCK_SNDBUF_LOCK);
		EXPECT_TRUE(p.ska()->sk_userlocks & SOCK_RCVBUF_LOCK);
		cred_test::without_capability nocap(CAP_NET_ADMIN);
		EXPECT_EQ(set_int(p.a, SO_SNDBUFFORCE, 1), -EPERM);
		EXPECT_EQ(set_int(p.a, SO_RCVBUFFORCE, 1), -EPERM);
	});
}

// Two 64-bit values, 16 bytes in all. The test passes it to the old and the new timeout options
// alike, which relies on a 64-bit host where both layouts agree.
struct tv {
	s64 sec, usec;
};

TEST(SockOpt, TimeoutsRoundUpToJiffiesAndRefuseBadMicroseconds)
{
	run_in_task([] {
		sock_pair p;
		// A tick is 4000 microseconds, 250 to the second. Any started tick counts in full: 4001
		// needs 2 ticks and reads back as 8000, and 999999 needs 250 and reads back as a whole
		// second. Zero means no limit, and that state reads back as zero.
		struct {
			tv in;
			int err;
			long ticks;
			tv out;
		} cases[] = {
			{{0, 1}, 0, 1, {0, 4000}},
			{{0, 4000}, 0, 1, {0, 4000}},
			{{0, 4001}, 0, 2, {0, 8000}},
			{{0, 999999}, 0, 250, {1, 0}},
			{{2, 500000}, 0, 625, {2, 500000}},
			{{0, 0}, 0, MAX_SCHEDULE_TIMEOUT, {0, 0}},
			{{0, 1000000}, -EDOM, -2, {}},
			{{0, -1}, -EDOM, -2, {}},
			// The largest seconds that still fit the jiffies count, and the first that do not.
			{{0x83126E978D4FDDLL, 0}, 0, 0x83126E978D4FDDL * 250, {0x83126E978D4FDDLL, 0}},
			{{0x83126E978D4FDELL, 0}, 0, MAX_SCHEDULE_TIMEOUT, {0, 0}},
		};
		for (int opt : {SO_RCVTIMEO_OLD, SO_RCVTIMEO_NEW, SO_SNDTIMEO_OLD, SO_SNDTIMEO_NEW}) {
			long *field = opt == SO_RCVTIMEO_OLD || opt == SO_RCVTIMEO_NEW ? &p.ska()->sk_rcvtimeo
										      : &p.ska()->sk_sndtimeo;
			// The field is set to -2 before each row, a value no successful row produces, so the
			// -EDOM rows prove that a refused timeout leaves the old one alone.
			for (auto &c : cases) {
				*field = -2;
				EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, opt, (char *)&c.in, sizeof(c.in)), c.err)
					<< opt << " " << c.in.sec << "." << c.in.usec;
				EXPECT_EQ(*field, c.ticks) << opt << " " << c.in.sec << "." << c.in.usec;
				if (c.err)
					continue;
				// Filled with -1 so that a read which reports success without writing anything
				// would fail the comparisons.
				tv out = {-1, -1};
				int len = sizeof(out);
				EXPECT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, opt, (char *)&out, &len), 0);
				EXPECT_EQ(len, 16);
				EXPECT_EQ(out.sec, c.out.sec);
				EXPECT_EQ(out.usec, c.out.usec);
			}
			tv t = {0, 1};
			// One byte short of the 16 needed, with otherwise valid contents, so the length alone
			// causes the refusal.
			EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, opt, (char *)&t, 15), -EINVAL);
		}
	});
}

TEST(SockOpt, ANegativeTimeoutIsNonBlockingAndLoggedAtMostTenTimes)
{
	run_in_task([] {
		sock_pair p;
		std::string log = log_of([&] {
			for (int i = 0; i < 12; i++) {
				tv t = {-1, 0};
				// Put back to a non-zero value on each pass, so the 0 checked below has to come
				// from this call. The call succeeds all 12 times; just the message stops after
				// ten.
				p.ska()->sk_rcvtimeo = 5;
				EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, SO_RCVTIMEO_NEW, (char *)&t, sizeof(t)), 0);
				EXPECT_EQ(p.ska()->sk_rcvtimeo, 0);
			}
		});
		std::string line = "sock: sock_set_timeout: `" + std::string(current->comm) + "' (pid " +
				   std::to_string(task_pid_nr(current)) + ") tries to set negative timeout\n";
		EXPECT_EQ(vfs_test::count_of(log, line), 10u) << log;
	});
}

TEST(SockOpt, PrivilegedValuesNeedTheirCapability)
{
	run_in_task([] {
		sock_pair p;
		// Stored while the capability is still held, to show that 7 is a valid priority and that
		// the later -EPERM is about privilege.
		EXPECT_EQ(set_int(p.a, SO_PRIORITY, 7), 0);
		int v;
		ASSERT_EQ(get_int(p.a, SO_PRIORITY, &v), 0);
		EXPECT_EQ(v, 7);
		cred_test::without_capability nocap(CAP_NET_ADMIN);
		// Priorities 0 to 6 are open to anyone. For SO_DEBUG and SO_BUSY_POLL, turning the feature
		// on is what needs the capability, so the rows with 0 pass.
		struct {
			int opt, val, err;
		} cases[] = {
			{SO_PRIORITY, 6, 0}, {SO_PRIORITY, 0, 0},	  {SO_PRIORITY, 7, -EPERM}, {SO_PRIORITY, -1, -EPERM},
			{SO_MARK, 1, -EPERM}, {SO_DEBUG, 1, -EACCES}, {SO_DEBUG, 0, 0},		{SO_BUSY_POLL, 10, -EPERM},
			{SO_BUSY_POLL, 0, 0},
		};
		for (auto &c : cases)
			EXPECT_EQ(set_int(p.a, c.opt, c.val), c.err) << c.opt << "=" << c.val;
		// The last accepted priority was 0; reading it back shows that the refused 7 and -1
		// changed nothing.
		ASSERT_EQ(get_int(p.a, SO_PRIORITY, &v), 0);
		EXPECT_EQ(v, 0);
	});
}

TEST(SockOpt, TimestampingRefusesUnknownBitsAndStatisticsWithData)
{
	run_in_task([] {
		sock_pair p;
		// The known bits are 0 to 14, so 1 << 15 is the first one refused. The full mask 0x7fff
		// passes since it holds the statistics bit together with OPT_TSONLY, the combination the
		// first row lacks.
		struct {
			int val, err;
		} cases[] = {
			{SOF_TIMESTAMPING_OPT_STATS, -EINVAL},
			{SOF_TIMESTAMPING_OPT_STATS | SOF_TIMESTAMPING_OPT_TSONLY, 0},
			{1 << 15, -EINVAL},
			{0x7fff, 0},
			{SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, 0},
		};
		for (auto &c : cases) {
			// A recognisable old value: a refused set must leave 0x55 readable.
			p.ska()->sk_tsflags = 0x55;
			EXPECT_EQ(set_int(p.a, SO_TIMESTAMPING_NEW, c.val), c.err) << c.val;
			int v;
			ASSERT_EQ(get_int(p.a, SO_TIMESTAMPING_NEW, &v), 0);
			EXPECT_EQ(v, c.err ? 0x55 : c.val) << c.val;
		}
		// Holds because the last row of the table asked for receive stamps through the new option.
		// A different last row would change what these two lines see.
		EXPECT_TRUE(sock_flag(p.ska(), SOCK_TIMESTAMPING_RX_SOFTWARE));
		EXPECT_TRUE(sock_flag(p.ska(), SOCK_TSTAMP_NEW));
		// The old option with 0 clears both the receive flag and the mark for the new layout.
		EXPECT_EQ(set_int(p.a, SO_TIMESTAMPING_OLD, 0), 0);
		EXPECT_FALSE(sock_flag(p.ska(), SOCK_TIMESTAMPING_RX_SOFTWARE));
		EXPECT_FALSE(sock_flag(p.ska(), SOCK_TSTAMP_NEW));
	});
}

TEST(SockOpt, TheReceiveTimestampFormsReadBackAsTheOneSet)
{
	run_in_task([] {
		sock_pair p;
		const int forms[] = {SO_TIMESTAMP_OLD, SO_TIMESTAMPNS_OLD, SO_TIMESTAMP_NEW, SO_TIMESTAMPNS_NEW};
		// Row: the form set; column: what each form reads. The 64-bit microsecond form
		// asks only for stamps in the new layout, which the nanosecond form also gives.
		const int reads[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 1, 1}};
		// Nothing is switched off between rows, so the zeros in the table also show that setting
		// one form replaces the previous one.
		for (int i = 0; i < 4; i++) {
			ASSERT_EQ(set_int(p.a, forms[i], 1), 0);
			for (int j = 0; j < 4; j++) {
				int v = -1;
				ASSERT_EQ(get_int(p.a, forms[j], &v), 0);
				EXPECT_EQ(v, reads[i][j]) << forms[i] << " read as " << forms[j];
			}
		}
		// Switching off any one form clears both the general and the nanosecond flag.
		ASSERT_EQ(set_int(p.a, SO_TIMESTAMPNS_NEW, 0), 0);
		EXPECT_FALSE(sock_flag(p.ska(), SOCK_RCVTSTAMP));
		EXPECT_FALSE(sock_flag(p.ska(), SOCK_RCVTSTAMPNS));
		// The family is not one that skips the count: on stays counted once.
		EXPECT_TRUE(sock_flag(p.ska(), SOCK_TIMESTAMP));
	});
}

TEST(SockOpt, TheErrorIsReadOnceAndCleared)
{
	run_in_task([] {
		sock_pair p;
		// With both errors set, the first read returns sk_err and the second sk_err_soft, each
		// cleared as it is read, so the third finds 0. The values come back positive, as stored.
		p.ska()->sk_err = ECONNREFUSED;
		p.ska()->sk_err_soft = EHOSTUNREACH;
		int v;
		ASSERT_EQ(get_int(p.a, SO_ERROR, &v), 0);
		EXPECT_EQ(v, ECONNREFUSED);
		ASSERT_EQ(get_int(p.a, SO_ERROR, &v), 0);
		EXPECT_EQ(v, EHOSTUNREACH);
		ASSERT_EQ(get_int(p.a, SO_ERROR, &v), 0);
		EXPECT_EQ(v, 0);
	});
}

TEST(SockOpt, UnknownOptionsAndShortValuesAreRefused)
{
	run_in_task([] {
		sock_pair p;
		int v = 1;
		// Options that can only be read, such as SO_TYPE and SO_COOKIE, are refused on setting
		// with the same -ENOPROTOOPT as unknown numbers. A length below four is refused for an
		// integer option before its value matters.
		struct {
			int opt;
			unsigned int len;
			int err;
		} cases[] = {
			{69, 4, -ENOPROTOOPT},	     {0, 4, -ENOPROTOOPT},	   {SO_TYPE, 4, -ENOPROTOOPT},
			{SO_ERROR, 4, -ENOPROTOOPT}, {SO_PEERCRED, 4, -ENOPROTOOPT}, {SO_COOKIE, 4, -ENOPROTOOPT},
			{SO_REUSEADDR, 3, -EINVAL},  {SO_REUSEADDR, 0, -EINVAL},    {SO_REUSEADDR, 4, 0},
			{SO_PEEK_OFF, 4, 0},	     {SO_ZEROCOPY, 4, -ENOTSUPP},
			// A filter record naming no instructions; a descriptor that is no program.
			{SO_ATTACH_FILTER, 16, -EINVAL}, {SO_ATTACH_FILTER, 8, -EINVAL},
			{SO_ATTACH_BPF, 4, -EBADF},	  {SO_ATTACH_REUSEPORT_CBPF, 16, -EINVAL},
			{SO_ATTACH_REUSEPORT_EBPF, 4, -EBADF}, {SO_DETACH_FILTER, 4, -ENOENT},
			// No group and no SO_REUSEPORT.
			{SO_DETACH_REUSEPORT_BPF, 4, -EINVAL},
		};
		// Stands for a 16-byte filter record with a count of 1 and a null instruction pointer. The
		// four-byte rows use v instead, whose value 1 also serves as the descriptor in the two
		// program rows.
		char buf[16] = {1};
		for (auto &c : cases)
			EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, c.opt, c.len == 16 ? buf : (char *)&v, c.len), c.err)
				<< c.opt << "/" << c.len;
		int len = sizeof(v);
		EXPECT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, 69, (char *)&v, &len), -ENOPROTOOPT);
		// A negative length is refused for an option that is otherwise readable.
		len = -1;
		EXPECT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_TYPE, (char *)&v, &len), -EINVAL);
		// The attached filter reads as empty.
		len = 16;
		EXPECT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_GET_FILTER, buf, &len), 0);
		EXPECT_EQ(len, 0);
	});
}

TEST(SockOpt, BindingToADeviceFindsNone)
{
	run_in_task([] {
		sock_pair p;
		char name[] = "eth0";
		// The length includes the closing null. The refusal comes from the look-up, as no device
		// of that name exists here.
		EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)), -ENODEV);
		// Names are cut to fifteen characters before the look-up.
		char longname[] = "abcdefghijklmnopqrstuvwxyz";
		EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, SO_BINDTODEVICE, longname, sizeof(longname)), -ENODEV);
		// An empty name means unbinding, so nothing is looked up and the call succeeds even for a
		// sock that was not bound.
		EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, SO_BINDTODEVICE, name, 0), 0);
		EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, SO_BINDTODEVICE, name, (unsigned)-1), -EINVAL);
		char out[16] = "x";
		int len = sizeof(out);
		EXPECT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_BINDTODEVICE, out, &len), 0);
		EXPECT_EQ(len, 0);
		EXPECT_EQ(set_int(p.a, SO_BINDTOIFINDEX, -1), -EINVAL);
		EXPECT_EQ(set_int(p.a, SO_BINDTOIFINDEX, 0), 0);
		cred_test::without_capability nocap(CAP_NET_RAW);
		// The same value 0 was accepted just above, so the refusal comes from the missing
		// capability, even though 0 asks for no device.
		EXPECT_EQ(set_int(p.a, SO_BINDTOIFINDEX, 0), -EPERM);
	});
}

TEST(SockOpt, LingerTimesAreKeptInFullSixtyFourBits)
{
	run_in_task([] {
		sock_pair p;
		struct {
			struct linger in;
			struct linger out;
		} cases[] = {
			{{1, 5}, {1, 5}},
			{{1, 17179869}, {1, 17179869}},
			// Past what 32 bits of jiffies hold: read back as set, not wrapped.
			{{1, 20000000}, {1, 20000000}},
			{{0, 9}, {0, 20000000}},
		};
		for (auto &c : cases) {
			EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, SO_LINGER, (char *)&c.in, sizeof(c.in)), 0);
			struct linger out = {-1, -1};
			int len = sizeof(out);
			EXPECT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_LINGER, (char *)&out, &len), 0);
			EXPECT_EQ(out.l_onoff, c.out.l_onoff) << c.in.l_linger;
			EXPECT_EQ(out.l_linger, c.out.l_linger) << c.in.l_linger;
		}
		// 20000000 seconds at 250 ticks make 5000000000, above the 32-bit maximum of 4294967295.
		// The row with 17179869 makes 4294967250, the last whole second that would still fit.
		EXPECT_EQ(p.ska()->sk_lingertime, 5000000000UL);
		struct linger l = {1, 1};
		EXPECT_EQ(kernel_setsockopt(p.a, SOL_SOCKET, SO_LINGER, (char *)&l, 7), -EINVAL);
	});
}

TEST(SockOpt, ReadsAreCutToTheCallersLength)
{
	run_in_task([] {
		sock_pair p;
		int v;
		struct {
			int opt, value;
		} cases[] = {
			{SO_TYPE, SOCK_DGRAM},	      {SO_PROTOCOL, 0},	   {SO_DOMAIN, test_family::FAMILY},
			{SO_SNDLOWAT, 1},	      {SO_RCVLOWAT, 1},	   {SO_ACCEPTCONN, 0},
			{SO_BPF_EXTENSIONS, 64},      {SO_INCOMING_NAPI_ID, 0}, {SO_PEEK_OFF, -1},
		};
		for (auto &c : cases) {
			ASSERT_EQ(get_int(p.a, c.opt, &v), 0) << c.opt;
			EXPECT_EQ(v, c.value) << c.opt;
		}
		// Two bytes asked for: two written, the length says so.
		v = 0x7f7f7f7f;
		int len = 2;
		ASSERT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_SNDBUF, (char *)&v, &len), 0);
		EXPECT_EQ(len, 2);
		EXPECT_EQ(v, 0x7f7f0000 | (229376 & 0xffff));
		// The cookie needs eight bytes.
		u64 cookie = 0;
		// Unlike the integer above, the cookie is not cut to a shorter length: one byte too few is
		// an error.
		len = 7;
		EXPECT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_COOKIE, (char *)&cookie, &len), -EINVAL);
		len = 8;
		EXPECT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_COOKIE, (char *)&cookie, &len), 0);
		EXPECT_NE(cookie, 0u);
		// The memory record: nine values.
		u32 mem[10] = {};
		len = sizeof(mem);
		ASSERT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_MEMINFO, (char *)mem, &len), 0);
		EXPECT_EQ(len, 36);
		EXPECT_EQ(mem[1], 229376u);
		EXPECT_EQ(mem[3], 229376u);
		// No peer credentials: unknown ids.
		struct ucred uc;
		len = sizeof(uc);
		ASSERT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_PEERCRED, (char *)&uc, &len), 0);
		EXPECT_EQ(uc.uid, 0xffffffffu);
		EXPECT_EQ(uc.gid, 0xffffffffu);
		len = 64;
		EXPECT_EQ(kernel_getsockopt(p.a, SOL_SOCKET, SO_PEERGROUPS, (char *)mem, &len), -ENODATA);
	});
}

TEST(SockOpt, UserMemoryIsCopiedAndFaultsAreReported)
{
	run_in_task([] {
		sock_pair p;
		cred_test::user_memory um;
		// The kernel side writes through *val, while val.u is the address handed to the call as
		// user memory.
		auto val = um.alloc<int>();
		*val = 100000;
		EXPECT_EQ(sock_setsockopt(p.a, SOL_SOCKET, SO_RCVBUF, sockopt_user(val.u), 4), 0);
		auto out = um.alloc<int>();
		auto len = um.alloc<int>();
		*len = 4;
		EXPECT_EQ(sock_getsockopt(p.a, SOL_SOCKET, SO_RCVBUF, sockopt_user(out.u), sockopt_user(len.u)), 0);
		EXPECT_EQ(*out, 200000);
		EXPECT_EQ(*len, 4);
		// The address at the end of the user area faults. It is tried in turn as the value to set,
		// the place to write the result and the place holding the length, since each is a separate
		// copy.
		EXPECT_EQ(sock_setsockopt(p.a, SOL_SOCKET, SO_RCVBUF, sockopt_user(um.end<int>()), 4), -EFAULT);
		EXPECT_EQ(sock_getsockopt(p.a, SOL_SOCKET, SO_RCVBUF, sockopt_user(um.end<int>()), sockopt_user(len.u)),
			  -EFAULT);
		EXPECT_EQ(sock_getsockopt(p.a, SOL_SOCKET, SO_RCVBUF, sockopt_user(out.u), sockopt_user(um.end<int>())),
			  -EFAULT);
	});
}

} // namespace
