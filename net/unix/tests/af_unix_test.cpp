// Unix-domain sockets through the system calls: automatic, path and abstract names, the
// listing in /proc/net/unix, the types the family makes, connections and their backlog,
// the stream and datagram data paths, and the calls' own limits over real sockets.
#include <gtest/gtest.h>

#include "../../tests/socket_calls_fixture.h"
#include "../../../fs/proc/tests/proc_fixture.h"

#include <string>

#include <ombri/af_unix.h>
#include <ombri/net_namespace.h>
#include <ombri/poll.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/fcntl.h>

extern "C" {
long sys_unlinkat(int, const char *, int);
long sys_read(unsigned int, char *, size_t);
long sys_ppoll(struct pollfd *, unsigned int, struct __kernel_timespec *, const void *, size_t);
long sys_splice(int, loff_t *, int, loff_t *, size_t, unsigned int);
}

namespace {

using calls_test::recv_bytes;
using calls_test::run_with_sockets;
using calls_test::send_bytes;
using calls_test::sock_fds;
using cred_test::user_memory;

// A Unix address in user memory: the family, then `name` (which may hold NULs).
struct unix_name {
	// raw.u is the address handed to the calls; raw.k is the view of the same bytes that the test
	// itself fills and reads.
	cred_test::uptr<char> raw;
	struct {
		struct sockaddr_un *u;
	} a;
	// The family's two bytes plus the name's, with no NUL counted for a path: "/ux-taken" gives 2
	// + 9 = 11. Tests that need another length pass their own number instead.
	int len;
	// 128 bytes, so that lengths up to the address buffer's can be offered.
	unix_name(user_memory &um, const std::string &name) : raw(um.alloc<char>(128))
	{
		a.u = (struct sockaddr_un *)raw.u;
		set(name);
	}
	// Clears the whole buffer first, so nothing of an earlier name follows a shorter one. The name
	// may take at most 126 bytes, what the family word leaves of the 128.
	void set(const std::string &name)
	{
		memset(raw.k, 0, 128);
		unsigned short fam = AF_UNIX;
		memcpy(raw.k, &fam, 2);
		memcpy(raw.k + 2, name.data(), name.size());
		len = (int)(sizeof(short) + name.size());
	}
	struct sockaddr *sa() const { return (struct sockaddr *)raw.u; }
};

// Readiness now, without waiting.
long poll_now(user_memory &um, cred_test::uptr<struct pollfd> pfd)
{
	// A zero timeout makes ppoll look once and return: 0 when nothing is ready, otherwise the
	// number of ready descriptors, with the events left in pfd->revents.
	auto ts = um.alloc<struct __kernel_timespec>();
	*ts = {0, 0};
	return sys_ppoll(pfd, 1, ts, nullptr, 0);
}

long unix_socket(int type) { return sys_socket(AF_UNIX, type, 0); }

// The name a socket reports, with its length.
std::pair<long, std::string> sockname(user_memory &um, int fd, bool peer = false)
{
	// 128 bytes hold the longest name these tests meet, a full path stored with its NUL at 111
	// bytes, so the returned length is never cut short.
	auto buf = um.alloc<char>(128);
	auto len = um.alloc<int>();
	*len = 128;
	long r = peer ? sys_getpeername(fd, (struct sockaddr *)buf.u, len)
		      : sys_getsockname(fd, (struct sockaddr *)buf.u, len);
	// On failure the first member carries the negative error and the name is empty.
	if (r < 0)
		return {r, ""};
	// The string starts after the two family bytes. For an unbound socket the length is 2, both
	// ends of the range meet, and the name comes back empty while the length still tells it from
	// an error.
	return {*len, std::string(buf.k + 2, buf.k + (*len > 2 ? *len : 2))};
}

// Returns the pending error as a positive number, or 0. Reading SO_ERROR also clears it, so a
// second call, or a read that follows, no longer sees the same error.
long sock_error_of(user_memory &um, int fd)
{
	auto err = um.alloc<int>();
	auto len = um.alloc<int>();
	*len = 4;
	EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_ERROR, (char *)err.u, len), 0);
	return *err;
}

long set_int_opt(user_memory &um, int fd, int name, int v)
{
	auto val = um.alloc<int>();
	*val = v;
	return sys_setsockopt(fd, SOL_SOCKET, name, (char *)val.u, 4);
}

// The reference on the file is dropped before returning, so the pointer is only borrowed: it stays
// good as long as the caller keeps the descriptor open.
struct sock *sk_of(int fd)
{
	struct file *f = fget((unsigned int)fd);
	struct sock *sk = ((struct socket *)f->private_data)->sk;
	fput(f);
	return sk;
}

// Runs first in this program: the automatic-name counter of a fresh run starts at 1.
TEST(UnixNames, TheFirstAutomaticNameIsFiveHexDigitsOfOne)
{
	run_with_sockets([&](user_memory &um) {
		long fd = unix_socket(SOCK_DGRAM);
		ASSERT_GE(fd, 0);
		unix_name n(um, "");
		// A length of 2 offers the family and no name, which asks for an automatic one.
		EXPECT_EQ(sys_bind((int)fd, n.sa(), 2), 0);
		auto got = sockname(um, (int)fd);
		// Two bytes of family, the leading NUL of an abstract name and five hex digits: 2 + 1 + 5
		// = 8.
		EXPECT_EQ(got.first, 8);
		EXPECT_EQ(got.second, std::string("\0" "00001", 6));
		// Bound already: a second bind is refused, an automatic one does nothing.
		unix_name again(um, std::string("\0x", 2));
		EXPECT_EQ(sys_bind((int)fd, again.sa(), again.len), -EINVAL);
		EXPECT_EQ(sys_bind((int)fd, n.sa(), 2), 0);
		EXPECT_EQ(sockname(um, (int)fd).second, std::string("\0" "00001", 6));
		sys_close((unsigned int)fd);
		fd = unix_socket(SOCK_STREAM);
		EXPECT_EQ(sys_bind((int)fd, n.sa(), 2), 0);
		// The stream socket gets 00002: both types draw on one counter, and neither the refused
		// bind nor the repeated automatic one above used up a number.
		EXPECT_EQ(sockname(um, (int)fd).second, std::string("\0" "00002", 6));
		sys_close((unsigned int)fd);
	});
}

// Each refused bind must also leave the socket unbound, since the same descriptor is later
// expected to have no name and then to bind normally. The limit of 110 is the family word plus the
// 108 bytes of sun_path; a length of 1 does not even cover the family word.
TEST(UnixNames, AddressLengthsAreCheckedByTheCallAndTheFamily)
{
	run_with_sockets([&](user_memory &um) {
		long fd = unix_socket(SOCK_DGRAM);
		unix_name n(um, std::string("\0abc", 4));
		struct {
			int len;
			long want;
		} cases[] = {
			{129, -EINVAL}, // refused by the call
			{128, -EINVAL}, // reaches the family, which takes at most 110
			{111, -EINVAL},
			{1, -EINVAL},
		};
		for (auto &c : cases)
			EXPECT_EQ(sys_bind((int)fd, n.sa(), c.len), c.want) << c.len;
		// The family word must say AF_UNIX.
		unix_name bad(um, std::string("\0abc", 4));
		// Only the family word changes, to 7; the length stays a valid 6, so the refusal can come
		// from nothing but the family.
		bad.raw[0] = 7;
		bad.raw[1] = 0;
		EXPECT_EQ(sys_bind((int)fd, bad.sa(), bad.len), -EINVAL);
		// An unbound socket's name is the family alone.
		EXPECT_EQ(sockname(um, (int)fd).first, 2);
		// A buffer of 4 bytes gets 4 and learns the real length.
		EXPECT_EQ(sys_bind((int)fd, n.sa(), n.len), 0);
		auto buf = um.alloc<char>(8);
		memset(buf.k, 0x77, 8);
		auto len = um.alloc<int>();
		*len = 4;
		EXPECT_EQ(sys_getsockname((int)fd, (struct sockaddr *)buf.u, len), 0);
		// The real length is 2 + 4 = 6, though just four bytes were copied: the family, the NUL
		// and 'a'. The byte at offset 4 still holds the 0x77 fill, which shows the copy stopped at
		// the caller's limit.
		EXPECT_EQ(*len, 6);
		EXPECT_EQ(buf[2], 0);
		EXPECT_EQ(buf[3], 'a');
		EXPECT_EQ(buf[4], 0x77);
		*len = -1;
		EXPECT_EQ(sys_getsockname((int)fd, (struct sockaddr *)buf.u, len), -EINVAL);
		// The length is still -1 here, so -ENOTCONN rather than -EINVAL shows that the missing
		// peer is noticed before the length is judged.
		EXPECT_EQ(sys_getpeername((int)fd, (struct sockaddr *)buf.u, len), -ENOTCONN);
		sys_close((unsigned int)fd);
	});
}

TEST(UnixNames, APathStaysTakenUntilItsFileIsRemoved)
{
	run_with_sockets([&](user_memory &um) {
		unix_name n(um, "/ux-taken");
		long a = unix_socket(SOCK_STREAM), b = unix_socket(SOCK_STREAM);
		ASSERT_EQ(sys_bind((int)a, n.sa(), n.len), 0);
		EXPECT_EQ(sys_bind((int)b, n.sa(), n.len), -EADDRINUSE);
		sys_close((unsigned int)a);
		// Closing the socket leaves its file in the directory, and the file alone keeps the path
		// taken; only the unlink below frees it.
		EXPECT_EQ(sys_bind((int)b, n.sa(), n.len), -EADDRINUSE);
		ASSERT_EQ(sys_unlinkat(AT_FDCWD, um.str("/ux-taken"), 0), 0);
		EXPECT_EQ(sys_bind((int)b, n.sa(), n.len), 0);
		// The stored name is the path with its NUL: 2 + 9 + 1.
		EXPECT_EQ(sockname(um, (int)b).first, 12);
		sys_close((unsigned int)b);
		EXPECT_EQ(sys_unlinkat(AT_FDCWD, um.str("/ux-taken"), 0), 0);
	});
}

TEST(UnixNames, AFullLengthPathIsStoredWithItsNul)
{
	run_with_sockets([&](user_memory &um) {
		// The slash and 107 letters fill all 108 bytes of sun_path, so the record has no room for
		// a NUL: 2 + 108 = 110. The kernel's own copy adds one, hence the 111 reported below.
		std::string path = "/" + std::string(107, 'p');
		unix_name n(um, path);
		ASSERT_EQ(n.len, 110);
		long fd = unix_socket(SOCK_DGRAM);
		ASSERT_EQ(sys_bind((int)fd, n.sa(), n.len), 0);
		auto got = sockname(um, (int)fd);
		EXPECT_EQ(got.first, 111);
		EXPECT_EQ(got.second, path + std::string(1, '\0'));
		sys_close((unsigned int)fd);
		EXPECT_EQ(sys_unlinkat(AT_FDCWD, um.str(path.c_str()), 0), 0);
	});
}

TEST(UnixNames, InKernelBindOfAFullPathReadsNothingPastTheRecord)
{
	run_with_sockets([&](user_memory &um) {
		// Exactly a 110-byte record on the heap: a terminating NUL stored at offset 110 would
		// land past it.
		auto *addr = (struct sockaddr_un *)kmalloc(sizeof(struct sockaddr_un), GFP_KERNEL);
		addr->sun_family = AF_UNIX;
		addr->sun_path[0] = '/';
		memset(addr->sun_path + 1, 'k', 107);
		struct socket *s;
		ASSERT_EQ(sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &s), 0);
		EXPECT_EQ(kernel_bind(s, (struct sockaddr *)addr, sizeof(*addr)), 0);
		struct socket *c;
		ASSERT_EQ(sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &c), 0);
		// Connecting looks up the same unterminated path, so the lookup is held to the end of the
		// record just as the bind is.
		EXPECT_EQ(kernel_connect(c, (struct sockaddr *)addr, sizeof(*addr), 0), 0);
		// The caller's record is untouched.
		EXPECT_EQ(addr->sun_path[107], 'k');
		// These sockets were made inside the kernel and have no descriptor, so they are released
		// directly instead of through sys_close.
		sock_release(c);
		sock_release(s);
		std::string path = "/" + std::string(107, 'k');
		EXPECT_EQ(sys_unlinkat(AT_FDCWD, um.str(path.c_str()), 0), 0);
		kfree(addr);
	});
}

TEST(UnixNames, AbstractNamesAreKeptApartByTypeAndNamespace)
{
	run_with_sockets([&](user_memory &um) {
		unix_name n(um, std::string("\0shared", 7));
		long d1 = unix_socket(SOCK_DGRAM), d2 = unix_socket(SOCK_DGRAM), s1 = unix_socket(SOCK_STREAM);
		ASSERT_EQ(sys_bind((int)d1, n.sa(), n.len), 0);
		EXPECT_EQ(sys_bind((int)d2, n.sa(), n.len), -EADDRINUSE);
		// The same bytes are free again for a stream socket, because the type is part of what
		// makes an abstract name unique.
		EXPECT_EQ(sys_bind((int)s1, n.sa(), n.len), 0);
		// Abstract names are all their bytes: a trailing NUL makes another name.
		unix_name longer(um, std::string("\0shared\0", 8));
		EXPECT_EQ(sys_bind((int)d2, longer.sa(), longer.len), 0);
		// A namespace of its own has its own abstract names.
		struct net *net = net_test::new_net("unix-names");
		struct socket *other;
		ASSERT_EQ(sock_create_kern(net, AF_UNIX, SOCK_DGRAM, 0, &other), 0);
		// kernel_bind takes a kernel address, so the record is copied out of the user buffer
		// first.
		struct sockaddr_storage ss = {};
		memcpy(&ss, n.raw.k, (size_t)n.len);
		EXPECT_EQ(kernel_bind(other, (struct sockaddr *)&ss, n.len), 0);
		// A new namespace starts with a queue limit of 10, the number behind the eleven datagrams
		// in the UnixDgram backlog test.
		EXPECT_EQ(net->unx.sysctl_max_dgram_qlen, 10);
		// The socket goes first, while the namespace it lives in is still held by the reference
		// that put_net drops.
		sock_release(other);
		put_net(net);
		for (long fd : {d1, d2, s1})
			sys_close((unsigned int)fd);
	});
}

TEST(UnixNames, ProcListsNamesFlagsTypesAndInodes)
{
	run_with_sockets([&](user_memory &um) {
		// The name holds a NUL at its start and another inside; the listing prints both as '@',
		// giving "@ab@c".
		unix_name n(um, std::string("\0ab\0c", 5));
		long d = unix_socket(SOCK_DGRAM), l = unix_socket(SOCK_STREAM);
		ASSERT_EQ(sys_bind((int)d, n.sa(), n.len), 0);
		unix_name p(um, "/ux-listen");
		ASSERT_EQ(sys_bind((int)l, p.sa(), p.len), 0);
		ASSERT_EQ(sys_listen((int)l, 5), 0);
		proc_test::proc_mount m;
		std::vector<std::string> lines = proc_test::lines_of(m.read("net/unix"));
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines[0], "Num       RefCount Protocol Flags    Type St Inode Path");
		// Finds a row by its end, where the name stands. The space in front of the name keeps a
		// longer name with the same ending from matching.
		auto find = [&](const std::string &suffix) -> std::string {
			for (auto &line : lines)
				if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
					return line;
			return "";
		};
		std::string dl = find(" @ab@c"), ll = find(" /ux-listen");
		ASSERT_NE(dl, "");
		ASSERT_NE(ll, "");
		// The compared text begins at the Protocol column: Num and RefCount vary from run to run
		// and are left out. The inode number is read from the live socket, so both sockets must
		// still be open here.
		char want[128];
		// Type 2, unconnected with a socket object (1), flags 0.
		snprintf(want, sizeof(want), " 00000000 00000000 0002 01 %5lu @ab@c", sock_i_ino(sk_of((int)d)));
		EXPECT_NE(dl.find(want), std::string::npos) << dl;
		// The listener differs in its flags, where 00010000 marks a socket that accepts
		// connections, and in its type, 1 for a stream.
		snprintf(want, sizeof(want), " 00000000 00010000 0001 01 %5lu /ux-listen", sock_i_ino(sk_of((int)l)));
		EXPECT_NE(ll.find(want), std::string::npos) << ll;
		// The protocols file's row of the family.
		std::vector<std::string> protos = proc_test::lines_of(m.read("net/protocols"));
		// The match wants "UNIX" at the start of the row with a space after it, so a protocol
		// whose name merely begins with those letters is passed over. The flag makes a missing row
		// fail, which the checks inside the loop could not do.
		bool seen = false;
		for (auto &line : protos)
			if (line.rfind("UNIX ", 0) == 0) {
				seen = true;
				EXPECT_NE(line.find("    -1   NI "), std::string::npos) << line;
				EXPECT_NE(line.find(" yes  kernel "), std::string::npos) << line;
			}
		EXPECT_TRUE(seen);
		sys_close((unsigned int)d);
		sys_close((unsigned int)l);
		EXPECT_EQ(sys_unlinkat(AT_FDCWD, um.str("/ux-listen"), 0), 0);
	});
}

TEST(UnixTypes, RawIsDatagramAndOthersAreRefused)
{
	run_with_sockets([&](user_memory &um) {
		long fd = unix_socket(SOCK_RAW);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(sk_of((int)fd)->sk_type, (unsigned int)SOCK_DGRAM);
		sys_close((unsigned int)fd);
		EXPECT_EQ(sys_socket(AF_UNIX, SOCK_PACKET, 0), -ESOCKTNOSUPPORT);
		// The protocol may be 0 or the family's own number, PF_UNIX; the value 2 is neither.
		EXPECT_EQ(sys_socket(AF_UNIX, SOCK_STREAM, 2), -EPROTONOSUPPORT);
		fd = sys_socket(AF_UNIX, SOCK_STREAM, PF_UNIX);
		EXPECT_GE(fd, 0);
		sys_close((unsigned int)fd);
	});
}

/* ---- connections ---- */

// A listener on an abstract name and the connecting side's address.
struct listener {
	// Set to -1 by a test that closes the listener itself, so that the destructor does not close
	// the descriptor a second time.
	long fd;
	unix_name name;
	// The leading NUL makes the name abstract, so no file is left behind and closing the
	// descriptor is all the cleanup needed.
	listener(user_memory &um, const std::string &n, int backlog, int type = SOCK_STREAM)
		: fd(unix_socket(type)), name(um, std::string(1, '\0') + n)
	{
		EXPECT_EQ(sys_bind((int)fd, name.sa(), name.len), 0);
		EXPECT_EQ(sys_listen((int)fd, backlog), 0);
	}
	~listener()
	{
		if (fd >= 0)
			sys_close((unsigned int)fd);
	}
	// Gives the connected descriptor, or the negative error after closing the socket it made, so a
	// caller has something to close only on success. The flags are joined to the type and apply
	// from the socket's creation, so SOCK_NONBLOCK already governs the connect.
	long connect(int type = SOCK_STREAM, int flags = 0)
	{
		long c = sys_socket(AF_UNIX, type | flags, 0);
		long r = sys_connect((int)c, name.sa(), name.len);
		if (r) {
			sys_close((unsigned int)c);
			return r;
		}
		return c;
	}
};

TEST(UnixConnections, ListenBacklogIsCappedBySomaxconn)
{
	run_with_sockets([&](user_memory &um) {
		struct {
			int backlog;
			// The backlog the socket ends up with. Taken as unsigned, -1 is larger than the cap
			// and becomes 4096; 0 is kept as it is. The loop calls listen again on one socket, so
			// each call must replace the value of the one before.
			u32 kept;
		} cases[] = {{-1, 4096}, {4097, 4096}, {4096, 4096}, {4095, 4095}, {0, 0}};
		long fd = unix_socket(SOCK_STREAM);
		unix_name n(um, std::string("\0somax", 6));
		ASSERT_EQ(sys_bind((int)fd, n.sa(), n.len), 0);
		for (auto &c : cases) {
			ASSERT_EQ(sys_listen((int)fd, c.backlog), 0);
			EXPECT_EQ(sk_of((int)fd)->sk_max_ack_backlog, c.kept) << c.backlog;
		}
		sys_close((unsigned int)fd);
		// Unbound or datagram sockets do not listen.
		fd = unix_socket(SOCK_STREAM);
		EXPECT_EQ(sys_listen((int)fd, 1), -EINVAL);
		sys_close((unsigned int)fd);
		fd = unix_socket(SOCK_DGRAM);
		EXPECT_EQ(sys_listen((int)fd, 1), -EOPNOTSUPP);
		sys_close((unsigned int)fd);
	});
}

TEST(UnixConnections, AcceptedConnectionsCarryNamesAndCredentials)
{
	run_with_sockets([&](user_memory &um) {
		listener l(um, "acc", 4);
		long c = l.connect();
		ASSERT_GE(c, 0);
		auto addr = um.alloc<char>(128);
		auto alen = um.alloc<int>();
		*alen = 128;
		long a = sys_accept4((int)l.fd, (struct sockaddr *)addr.u, alen, SOCK_NONBLOCK);
		ASSERT_GE(a, 0);
		// The connecting side is unbound: its address is the family alone.
		EXPECT_EQ(*alen, 2);
		struct file *f = fget((unsigned int)a);
		EXPECT_TRUE(f->f_flags & O_NONBLOCK);
		fput(f);
		// The accepted side has the listener's name; the connecting side sees it as its peer.
		EXPECT_EQ(sockname(um, (int)a).second, std::string("\0acc", 4));
		EXPECT_EQ(sockname(um, (int)c, true).second, std::string("\0acc", 4));
		auto cred = um.alloc<struct ucred>();
		auto clen = um.alloc<int>();
		*clen = sizeof(struct ucred);
		// A connecting stream socket gets the credentials of the listening side as its peer's.
		// Both sides belong to this process, so the expected pid is the test's own.
		EXPECT_EQ(sys_getsockopt((int)c, SOL_SOCKET, SO_PEERCRED, (char *)cred.u, clen), 0);
		EXPECT_EQ(cred->pid, (u32)task_tgid_vnr(current));
		EXPECT_EQ(send_bytes(um, (int)c, 5), 5);
		EXPECT_EQ(recv_bytes(um, (int)a, 16), 5);
		// Nothing more queued on a non-blocking listener.
		struct file *lf = fget((unsigned int)l.fd);
		// The flag is set straight on the open file. Without it the accept below would sleep, as
		// no further connection is coming.
		lf->f_flags |= O_NONBLOCK;
		fput(lf);
		EXPECT_EQ(sys_accept4((int)l.fd, nullptr, nullptr, 0), -EAGAIN);
		// A connected socket does not connect again.
		EXPECT_EQ(sys_connect((int)c, l.name.sa(), l.name.len), -EISCONN);
		sys_close((unsigned int)a);
		sys_close((unsigned int)c);
		// Nobody listens on a name that nobody bound.
		unix_name none(um, std::string("\0nobody", 7));
		long s = unix_socket(SOCK_STREAM);
		EXPECT_EQ(sys_connect((int)s, none.sa(), none.len), -ECONNREFUSED);
		sys_close((unsigned int)s);
	});
}

TEST(UnixConnections, AFullBacklogRefusesANonblockingConnect)
{
	run_with_sockets([&](user_memory &um) {
		listener l(um, "full", 0);
		// A backlog of 0 still admits one waiting connection: the queue counts as full only when
		// it holds more than the backlog. The first connect finds 0 > 0 false, the second finds 1
		// > 0 true. Without SOCK_NONBLOCK the second would wait for an accept that never comes.
		long c1 = l.connect(SOCK_STREAM, SOCK_NONBLOCK);
		ASSERT_GE(c1, 0);
		EXPECT_EQ(l.connect(SOCK_STREAM, SOCK_NONBLOCK), -EAGAIN);
		sys_close((unsigned int)c1);
	});
}

TEST(UnixConnections, ClosingAListenerResetsItsPendingConnections)
{
	run_with_sockets([&](user_memory &um) {
		// Taken before any socket of this test exists. The listener, both clients and the accepted
		// halves that were never picked up must all be gone for the count to return to it.
		long before = atomic_long_read(&unix_sock_count);
		listener l(um, "reset", 4);
		long c1 = l.connect(), c2 = l.connect();
		ASSERT_GE(c1, 0);
		ASSERT_GE(c2, 0);
		sys_close((unsigned int)l.fd);
		l.fd = -1;
		// The last put of a closed file can be deferred; flushing runs the release now, so the
		// resets have happened before the clients are looked at.
		flush_delayed_fput();
		for (long c : {c1, c2}) {
			// The order matters: reading SO_ERROR takes the reset away, and so the read after it
			// sees a plain end of stream instead of the error.
			EXPECT_EQ(sock_error_of(um, (int)c), ECONNRESET);
			EXPECT_EQ(recv_bytes(um, (int)c, 4, MSG_DONTWAIT), 0);
			sys_close((unsigned int)c);
		}
		flush_delayed_fput();
		EXPECT_EQ(atomic_long_read(&unix_sock_count), before);
	});
}

/* ---- streams ---- */

TEST(UnixStream, LargeWritesArriveInBuffersOfAtMost36480Bytes)
{
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_STREAM);
		ASSERT_EQ(p.err, 0);
		// Room for the whole write at once. No one reads until the send has returned, so with too
		// small a send buffer it would block.
		ASSERT_EQ(set_int_opt(um, p.fd[0], SO_SNDBUF, 1 << 20), 0);
		EXPECT_EQ(send_bytes(um, p.fd[0], 100000), 100000);
		struct sock *rsk = p.sock(1)->sk;
		std::vector<unsigned int> sizes;
		struct sk_buff *skb;
		// The queue is a ring whose end is its own head, so the walk stops when it comes back to
		// the head viewed as a buffer.
		for (skb = rsk->sk_receive_queue.next; skb != (struct sk_buff *)&rsk->sk_receive_queue; skb = skb->next)
			sizes.push_back(skb->len);
		// Two full buffers take 72960 bytes and leave 27040 for the third. A full one is 3712
		// linear bytes plus 32768 in pages.
		EXPECT_EQ(sizes, (std::vector<unsigned int>{36480, 36480, 27040}));
		// The linear part of a full buffer is 3712 bytes.
		EXPECT_EQ(skb_headlen(rsk->sk_receive_queue.next), 3712u);
		auto n = um.alloc<int>();
		struct file *f = fget((unsigned int)p.fd[1]);
		EXPECT_EQ(sock_ioctl(f, SIOCINQ, (unsigned long)n.u), 0);
		// On a stream the count covers the whole queue, unlike on a datagram socket, where it is
		// the first message alone.
		EXPECT_EQ(*n, 100000);
		fput(f);
		std::string got;
		long total = 0, r;
		// One read may return less than everything, so the lengths are added up. MSG_DONTWAIT
		// turns the empty queue at the end into an error that stops the loop instead of a sleep.
		while ((r = recv_bytes(um, p.fd[1], 65536, MSG_DONTWAIT, &got)) > 0) {
			EXPECT_EQ(got, std::string((size_t)r, 0x5a));
			total += r;
		}
		EXPECT_EQ(total, 100000);
	});
}

TEST(UnixStream, ShutdownOfWritingEndsTheOtherSidesReadsOnly)
{
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_STREAM);
		EXPECT_EQ(send_bytes(um, p.fd[0], 3), 3);
		EXPECT_EQ(sys_shutdown(p.fd[0], SHUT_WR), 0);
		// Bytes queued before the shutdown are still delivered; only then does the read report the
		// end with 0.
		EXPECT_EQ(recv_bytes(um, p.fd[1], 16), 3);
		EXPECT_EQ(recv_bytes(um, p.fd[1], 16), 0);
		EXPECT_EQ(send_bytes(um, p.fd[1], 4), 4);
		EXPECT_EQ(recv_bytes(um, p.fd[0], 16), 4);
		// The valid ways to shut down are 0 to 2, so 3 and -1 lie just outside on either side.
		EXPECT_EQ(sys_shutdown(p.fd[0], 3), -EINVAL);
		EXPECT_EQ(sys_shutdown(p.fd[0], -1), -EINVAL);
	});
}

TEST(UnixStream, AWriteAfterThePeerClosedIsAPipeError)
{
	run_with_sockets([&](user_memory &um) {
		sigset_t block;
		sigemptyset(&block);
		sigaddset(&block, SIGPIPE);
		// Blocked, the signal stays pending where the test can look for it, instead of ending the
		// process.
		sigprocmask(SIG_BLOCK, &block, nullptr);
		sock_fds p(um, AF_UNIX, SOCK_STREAM);
		p.close(1);
		EXPECT_EQ(send_bytes(um, p.fd[0], 4), -EPIPE);
		EXPECT_TRUE(pipe_test::sigpipe_taken());
		EXPECT_EQ(send_bytes(um, p.fd[0], 4, MSG_NOSIGNAL), -EPIPE);
		// This holds only because the check above has already consumed the first signal; a
		// leftover one would look as if MSG_NOSIGNAL had been ignored.
		EXPECT_FALSE(pipe_test::sigpipe_taken());
		sigprocmask(SIG_UNBLOCK, &block, nullptr);
	});
}

TEST(UnixStream, WritesOfDifferentSendersAreNotMergedUnderPasscred)
{
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_STREAM);
		// Set on the receiving side before anything is sent, so that credentials travel with every
		// write and the reader has something to compare.
		ASSERT_EQ(set_int_opt(um, p.fd[1], SO_PASSCRED, 1), 0);
		EXPECT_EQ(send_bytes(um, p.fd[0], 10, 0, 'a'), 10);
		EXPECT_EQ(send_bytes(um, p.fd[0], 10, 0, 'b'), 10);
		// The extra reference keeps the first credentials alive while the task runs under others,
		// so that they can be put back.
		const struct cred *saved = get_cred(current_cred());
		cred_test::become(1000, 1000);
		EXPECT_EQ(send_bytes(um, p.fd[0], 10, 0, 'c'), 10);
		commit_creds(prepare_creds());
		current->real_cred = current->cred = saved;
		// The same sender's writes merge; the other sender's wait for the next read.
		std::string got;
		auto m = um.alloc<struct user_msghdr>();
		auto ctl = um.alloc<char>(64);
		auto iov = um.alloc<struct iovec>();
		auto buf = um.alloc<char>(64);
		*iov = {buf.u, 64};
		*m = {};
		m->msg_iov = iov;
		m->msg_iovlen = 1;
		m->msg_control = ctl;
		m->msg_controllen = 64;
		// The buffer has room for all 30 bytes, so stopping at 20 is due to the change of sender
		// and not to lack of space.
		EXPECT_EQ(sys_recvmsg(p.fd[1], m, 0), 20);
		auto *cm = (struct cmsghdr *)ctl.k;
		EXPECT_EQ(cm->cmsg_type, SCM_CREDENTIALS);
		struct ucred uc;
		memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
		EXPECT_EQ(uc.uid, 0u);
		// The call has overwritten this field with the length it used, so the full size must be
		// offered again for the second read.
		m->msg_controllen = 64;
		EXPECT_EQ(sys_recvmsg(p.fd[1], m, 0), 10);
		memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
		EXPECT_EQ(uc.uid, 1000u);
		EXPECT_EQ(buf[0], 'c');
	});
}

TEST(UnixStream, SpliceAtAnOffsetIsRefused)
{
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_STREAM);
		pipe_test::pipe_pair pp(um);
		EXPECT_EQ(send_bytes(um, p.fd[0], 6), 6);
		// The file system refuses a user's offset on a socket before the family sees it; a
		// position the family is handed must be zero.
		auto off = um.alloc<loff_t>();
		*off = 1;
		EXPECT_EQ(sys_splice(p.fd[1], off, pp.fd[1], nullptr, 6, 0), -EINVAL);
		loff_t pos = 1;
		struct socket *s = p.sock(1);
		// The family's operation is called directly here, not through the splice call, so the test
		// holds the pipe's lock around it.
		pipe_lock(pp.pipe());
		EXPECT_EQ(s->ops->splice_read(s, &pos, pp.pipe(), 6, 0), -ESPIPE);
		pipe_unlock(pp.pipe());
		// All 6 bytes are still there: neither refused attempt consumed anything.
		EXPECT_EQ(sys_splice(p.fd[1], nullptr, pp.fd[1], nullptr, 6, 0), 6);
		auto buf = um.alloc<char>(65536);
		EXPECT_EQ(sys_read(pp.fd[0], buf, 8), 6);
		EXPECT_EQ(std::string(buf.k, 6), std::string(6, 0x5a));
		// A large write: heads copied, fragment pages handed to the pipe, all bytes in order.
		auto big = um.alloc<unsigned char>(40000);
		// The low byte of i * 7 repeats every 256 bytes; adding i >> 9 shifts it every 512. Byte 0
		// is 0 and byte 4096 is 8, so pages delivered in the wrong order would show in the
		// comparison.
		for (int i = 0; i < 40000; i++)
			big[i] = (unsigned char)(i * 7 + (i >> 9));
		ASSERT_EQ(sys_sendto(p.fd[0], big, 40000, 0, nullptr, 0), 40000);
		long spliced = 0, r;
		// One splice may move only part of the data. The pipe is emptied after each round, so the
		// next has room and the read returns exactly the r bytes just moved, placed behind the
		// earlier ones.
		while (spliced < 40000 && (r = sys_splice(p.fd[1], nullptr, pp.fd[1], nullptr, 40000, 0)) > 0) {
			EXPECT_EQ(sys_read(pp.fd[0], buf.u + spliced, 65536), r);
			spliced += r;
		}
		EXPECT_EQ(spliced, 40000);
		EXPECT_EQ(memcmp(buf.k, big.k, 40000), 0);
	});
}

/* ---- datagrams ---- */

TEST(UnixDgram, AReceiverNotConnectedBackTakesItsBacklogPlusOne)
{
	run_with_sockets([&](user_memory &um) {
		unix_name n(um, std::string("\0dgram-rx", 9));
		long rx = unix_socket(SOCK_DGRAM), tx = unix_socket(SOCK_DGRAM | SOCK_NONBLOCK);
		ASSERT_EQ(sys_bind((int)rx, n.sa(), n.len), 0);
		ASSERT_EQ(sys_connect((int)tx, n.sa(), n.len), 0);
		// The queue is full once it holds more than its limit of 10, so the eleventh message still
		// goes in and the twelfth is refused.
		for (int i = 0; i < 11; i++)
			EXPECT_EQ(send_bytes(um, (int)tx, 1), 1) << i;
		EXPECT_EQ(send_bytes(um, (int)tx, 1), -EAGAIN);
		auto pfd = um.alloc<struct pollfd>();
		*pfd = {(int)tx, POLLOUT, 0};
		// The sender's own buffer has space left; it is the receiver's full queue that keeps it
		// from being writable. Reading one message brings the queue down to 10 and makes it
		// writable again.
		EXPECT_EQ(poll_now(um, pfd), 0);
		EXPECT_EQ(recv_bytes(um, (int)rx, 4), 1);
		*pfd = {(int)tx, POLLOUT, 0};
		EXPECT_EQ(poll_now(um, pfd), 1);
		EXPECT_EQ(pfd->revents, POLLOUT);
		sys_close((unsigned int)tx);
		sys_close((unsigned int)rx);
	});
}

TEST(UnixDgram, AShortReadTruncatesTheMessage)
{
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_DGRAM);
		EXPECT_EQ(send_bytes(um, p.fd[0], 100), 100);
		EXPECT_EQ(send_bytes(um, p.fd[0], 7), 7);
		auto m = um.alloc<struct user_msghdr>();
		auto iov = um.alloc<struct iovec>();
		*iov = {um.alloc<char>(10).u, 10};
		*m = {};
		m->msg_iov = iov;
		m->msg_iovlen = 1;
		EXPECT_EQ(sys_recvmsg(p.fd[1], m, 0), 10);
		EXPECT_EQ(m->msg_flags, (unsigned int)MSG_TRUNC);
		// The rest of that message is gone.
		EXPECT_EQ(recv_bytes(um, p.fd[1], 64), 7);
		// With MSG_TRUNC the call reports the whole length.
		EXPECT_EQ(send_bytes(um, p.fd[0], 100), 100);
		EXPECT_EQ(recv_bytes(um, p.fd[1], 10, MSG_TRUNC), 100);
	});
}

// A signal ends a blocking read of an empty queue, to be restarted after the handler; one
// that stayed pending must never keep the reader in the kernel (a killed reader would hang).
TEST(UnixDgram, APendingSignalEndsABlockingRead)
{
	run_with_sockets([&](user_memory &um) {
		for (int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
			sock_fds p(um, AF_UNIX, type);
			// The flag is raised by hand with no real signal behind it, which is enough to end the
			// wait. It must be cleared before the later calls, or they would see it as well.
			set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
			long got = recv_bytes(um, p.fd[1], 64);
			clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
			// The raw code is visible because the call is made as a function, without the return
			// to user mode that would restart it or turn it into -EINTR.
			EXPECT_EQ(got, -ERESTARTSYS) << type;
			EXPECT_EQ(send_bytes(um, p.fd[0], 5), 5);
			EXPECT_EQ(recv_bytes(um, p.fd[1], 64), 5) << type;
		}
	});
}

// Up to 16000 bytes stay linear. Beyond that the excess, rounded up to whole pages, moves to
// fragments: 20000 exceeds by 4000, so 4096 go to a page and 15904 stay; 16001 exceeds by 1, still
// moves 4096 and keeps 11905.
TEST(UnixDgram, LongMessagesPutTheirTailInPageFragments)
{
	struct {
		size_t len;
		unsigned int linear, paged;
	} cases[] = {{20000, 15904, 4096}, {16000, 16000, 0}, {16001, 11905, 4096}};
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_DGRAM);
		for (auto &c : cases) {
			EXPECT_EQ(send_bytes(um, p.fd[0], c.len), (long)c.len);
			// Looked at before the read below, which takes the message off the queue. Each round
			// empties the queue, so the tail is always this round's message.
			struct sk_buff *skb = skb_peek_tail(&p.sock(1)->sk->sk_receive_queue);
			EXPECT_EQ(skb_headlen(skb), c.linear) << c.len;
			EXPECT_EQ(skb->data_len, c.paged) << c.len;
			std::string got;
			EXPECT_EQ(recv_bytes(um, p.fd[1], 65536, 0, &got), (long)c.len);
			EXPECT_EQ(got, std::string(c.len, 0x5a));
		}
	});
}

TEST(UnixDgram, AClosedPeerRefusesOnceThenTheSocketIsUnconnected)
{
	run_with_sockets([&](user_memory &um) {
		unix_name n(um, std::string("\0dgram-gone", 11));
		long rx = unix_socket(SOCK_DGRAM), tx = unix_socket(SOCK_DGRAM);
		ASSERT_EQ(sys_bind((int)rx, n.sa(), n.len), 0);
		ASSERT_EQ(sys_connect((int)tx, n.sa(), n.len), 0);
		sys_close((unsigned int)rx);
		flush_delayed_fput();
		// The first send discovers that the peer is gone and drops the link to it, so the second
		// finds no peer at all and fails differently.
		EXPECT_EQ(send_bytes(um, (int)tx, 1), -ECONNREFUSED);
		EXPECT_EQ(send_bytes(um, (int)tx, 1), -ENOTCONN);
		sys_close((unsigned int)tx);
	});
}

TEST(UnixDgram, DisconnectingDropsUnreadMessagesAndResetsTheOldPeer)
{
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_DGRAM);
		unix_name unspec(um, "");
		// AF_UNIX fits in the first byte, so clearing that byte makes the whole word AF_UNSPEC,
		// and connecting to that dissolves the association.
		unspec.raw[0] = AF_UNSPEC;
		// Nothing unread: the old peer sees no error.
		EXPECT_EQ(sys_connect(p.fd[0], unspec.sa(), 2), 0);
		EXPECT_EQ(sock_error_of(um, p.fd[1]), 0);
		sock_fds q(um, AF_UNIX, SOCK_DGRAM);
		// Sent towards the socket that is about to disconnect and left unread there: that is what
		// makes the old peer see a reset, in contrast to the first pair.
		EXPECT_EQ(send_bytes(um, q.fd[1], 3), 3);
		EXPECT_EQ(sys_connect(q.fd[0], unspec.sa(), 2), 0);
		EXPECT_EQ(recv_bytes(um, q.fd[0], 8, MSG_DONTWAIT), -EAGAIN);
		EXPECT_EQ(sock_error_of(um, q.fd[1]), ECONNRESET);
		EXPECT_EQ(send_bytes(um, q.fd[0], 1), -ENOTCONN);
	});
}

TEST(UnixSeqpacket, BoundariesStayAndAShutDownPeerEndsTheStream)
{
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_SEQPACKET);
		EXPECT_EQ(send_bytes(um, p.fd[0], 5), 5);
		EXPECT_EQ(send_bytes(um, p.fd[0], 6), 6);
		// Each 64-byte read could hold both messages, 11 bytes together, yet gets just one.
		EXPECT_EQ(recv_bytes(um, p.fd[1], 64), 5);
		EXPECT_EQ(recv_bytes(um, p.fd[1], 64), 6);
		EXPECT_EQ(sys_shutdown(p.fd[0], SHUT_WR), 0);
		EXPECT_EQ(recv_bytes(um, p.fd[1], 64, MSG_DONTWAIT), 0);
		// An unconnected one neither sends nor receives.
		long s = unix_socket(SOCK_SEQPACKET);
		EXPECT_EQ(send_bytes(um, (int)s, 1), -ENOTCONN);
		EXPECT_EQ(recv_bytes(um, (int)s, 1, MSG_DONTWAIT), -ENOTCONN);
		sys_close((unsigned int)s);
	});
}

/* ---- the calls over real sockets ---- */

TEST(UnixCalls, SendmmsgStopsAfterAPartlySentMessage)
{
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
		// A small send buffer on a non-blocking socket: the 60000-byte message is cut short
		// instead of waiting for a reader.
		ASSERT_EQ(set_int_opt(um, p.fd[0], SO_SNDBUF, 4096), 0);
		auto v = um.alloc<struct mmsghdr>(4);
		auto data = um.alloc<char>(60000);
		for (int i = 0; i < 4; i++) {
			auto iov = um.alloc<struct iovec>();
			*iov = {data.u, i == 1 ? 60000u : 100u};
			v[i] = {};
			v[i].msg_hdr.msg_iov = iov;
			v[i].msg_hdr.msg_iovlen = 1;
		}
		// The second message fills the send buffer and goes only in part.
		long r = sys_sendmmsg(p.fd[0], v, 4, 0);
		// The partly sent message counts as sent, so the result is 2. The call stops there, and
		// the third message's length keeps the 0 it was set to.
		EXPECT_EQ(r, 2);
		EXPECT_EQ(v[0].msg_len, 100u);
		EXPECT_GT(v[1].msg_len, 0u);
		EXPECT_LT(v[1].msg_len, 60000u);
		EXPECT_EQ(v[2].msg_len, 0u);
	});
}

TEST(UnixCalls, IoctlsReportQueuedBytes)
{
	run_with_sockets([&](user_memory &um) {
		sock_fds p(um, AF_UNIX, SOCK_DGRAM);
		struct file *a = fget((unsigned int)p.fd[0]), *b = fget((unsigned int)p.fd[1]);
		auto n = um.alloc<int>();
		EXPECT_EQ(send_bytes(um, p.fd[0], 30), 30);
		EXPECT_EQ(send_bytes(um, p.fd[0], 40), 40);
		// A datagram socket's input is its first message.
		EXPECT_EQ(sock_ioctl(b, SIOCINQ, (unsigned long)n.u), 0);
		EXPECT_EQ(*n, 30);
		// The sender's output is what its buffers still charge to it.
		EXPECT_EQ(sock_ioctl(a, SIOCOUTQ, (unsigned long)n.u), 0);
		// More than the 30 + 40 bytes of data, because the charge covers the buffers' own overhead
		// too. Neither message has been read, so both still count.
		EXPECT_GT(*n, 70);
		EXPECT_EQ(sock_ioctl(b, SIOCINQ, (unsigned long)um.end<int>()), -EFAULT);
		// No path: no file to open.
		EXPECT_EQ(sock_ioctl(b, SIOCUNIXFILE, 0), -ENOENT);
		// A path-bound socket opens its inode as a close-on-exec O_PATH descriptor.
		unix_name path_name(um, "/ux-file");
		long bound = unix_socket(SOCK_DGRAM);
		ASSERT_EQ(sys_bind((int)bound, path_name.sa(), path_name.len), 0);
		struct file *bf = fget((unsigned int)bound);
		long pfd = sock_ioctl(bf, SIOCUNIXFILE, 0);
		ASSERT_GE(pfd, 0);
		EXPECT_TRUE(get_close_on_exec((unsigned int)pfd));
		// An O_PATH descriptor is not handed out by plain fget, hence the raw form.
		struct file *pf = fget_raw((unsigned int)pfd);
		EXPECT_TRUE(pf->f_mode & FMODE_PATH);
		EXPECT_EQ(file_inode(pf), d_inode(((struct unix_sock *)sk_of((int)bound))->path.dentry));
		fput(pf);
		fput(bf);
		sys_close((unsigned int)pfd);
		sys_close((unsigned int)bound);
		EXPECT_EQ(sys_unlinkat(AT_FDCWD, um.str("/ux-file"), 0), 0);
		{
			// The capability is gone for this block only. The same command on the same socket gave
			// -ENOENT above, so -EPERM shows that the capability is checked before the path.
			cred_test::without_capability w(CAP_NET_ADMIN);
			EXPECT_EQ(sock_ioctl(b, SIOCUNIXFILE, 0), -EPERM);
		}
		// Commands of the device layer still answer as without devices.
		EXPECT_EQ(sock_ioctl(b, SIOCGIFFLAGS, (unsigned long)um.alloc<char>(40).u), -ENODEV);
		fput(a);
		fput(b);
	});
}

} // namespace
