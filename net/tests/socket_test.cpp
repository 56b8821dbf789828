// The socket layer: family registration, creation with its module requests and refusals,
// and sockfs (names, extended attributes, the socket file's read and release).
#include <gtest/gtest.h>

#include "../core/tests/sock_fixture.h"

#include <string>
#include <vector>

#include <ombri/fs.h>
#include <ombri/path.h>
#include <trace/events/module.h>

namespace {

using sock_test::log_of;
using sock_test::run_in_task;

// Holds the module names asked for since the last module_requests was built, in order of arrival,
// so a test can compare the whole list.
std::vector<std::string> requests;
void request_probe(void *, char *name, bool, unsigned long) { requests.push_back(name); }

// Scope guard that records module requests only while it lives. Building one empties the list
// first, so a loop needs a new guard for each case or the requests of earlier cases would still be
// there.
struct module_requests {
	module_requests()
	{
		requests.clear();
		EXPECT_EQ(register_trace_module_request(request_probe, nullptr), 0);
	}
	~module_requests() { unregister_trace_module_request(request_probe, nullptr); }
};

TEST(SockFamilies, RegistrationRefusesOutOfTableAndTakenFamilies)
{
	run_in_task([] {
		struct {
			int family;
			int err;
			const char *line;
		} cases[] = {
			{45, -ENOBUFS, "protocol 45 >= NPROTO(45)\n"},
			{46, -ENOBUFS, "protocol 46 >= NPROTO(45)\n"},
			// A negative family would index the table before its start.
			{-1, -ENOBUFS, "protocol -1 >= NPROTO(45)\n"},
			{test_family::FAMILY, -EEXIST, ""},
		};
		for (auto &c : cases) {
			// Every row is refused, so no registration is left behind when this local record goes
			// away at the end of the iteration.
			struct net_proto_family fam = {c.family, test_family::create, nullptr};
			int err = 0;
			std::string log = log_of([&] { err = sock_register(&fam); });
			EXPECT_EQ(err, c.err) << c.family;
			EXPECT_EQ(log, c.line) << c.family;
		}
		// The first registration stays in place and still creates sockets.
		EXPECT_TRUE(sock_is_registered(test_family::FAMILY));
		// 44 is the last index of a 45-entry table: in range but empty. 45 and -1 lie outside it
		// and must simply answer false.
		EXPECT_FALSE(sock_is_registered(44));
		EXPECT_FALSE(sock_is_registered(45));
		EXPECT_FALSE(sock_is_registered(-1));
		struct socket *s;
		ASSERT_EQ(sock_create_kern(&init_net, test_family::FAMILY, SOCK_DGRAM, 0, &s), 0);
		EXPECT_EQ(s->ops, &test_family::dgram_ops);
		sock_release(s);
	});
}

TEST(SockFamilies, ARegistrationAndItsRemovalAreLogged)
{
	run_in_task([] {
		// Family 40 is inside the table and otherwise unused. It has to be removed again here,
		// because the creation tests below expect 40 to be unregistered.
		struct net_proto_family fam = {40, test_family::create, nullptr};
		EXPECT_EQ(log_of([&] { EXPECT_EQ(sock_register(&fam), 0); }), "NET: Registered protocol family 40\n");
		EXPECT_TRUE(sock_is_registered(40));
		EXPECT_EQ(log_of([] { sock_unregister(40); }), "NET: Unregistered protocol family 40\n");
		EXPECT_FALSE(sock_is_registered(40));
	});
}

TEST(SockCreate, OutOfRangeFamiliesAndTypesAreRefusedBeforeAnyLookup)
{
	run_in_task([] {
		struct {
			int family, type, err;
			// The exact module requests expected. An empty list means the call was refused before
			// any module was asked for: {40, 11} yields no "net-pf-40", so the type is checked
			// ahead of the family look-up.
			std::vector<std::string> asked;
		} cases[] = {
			// Unregistered but in the table: one module request, then no family.
			{40, SOCK_DGRAM, -EAFNOSUPPORT, {"net-pf-40"}},
			{0, SOCK_DGRAM, -EAFNOSUPPORT, {"net-pf-0"}},
			{44, SOCK_DGRAM, -EAFNOSUPPORT, {"net-pf-44"}},
			{45, SOCK_DGRAM, -EAFNOSUPPORT, {}},
			{-1, SOCK_DGRAM, -EAFNOSUPPORT, {}},
			{-2147483647 - 1, SOCK_DGRAM, -EAFNOSUPPORT, {}},
			{test_family::FAMILY, 11, -EINVAL, {}},
			{test_family::FAMILY, -1, -EINVAL, {}},
			{40, 11, -EINVAL, {}},
			// The family's own refusals come back as they are.
			{test_family::FAMILY, SOCK_STREAM, -ESOCKTNOSUPPORT, {}},
			{test_family::FAMILY, SOCK_PACKET, -ESOCKTNOSUPPORT, {}},
		};
		for (auto &c : cases) {
			module_requests mr;
			struct socket *s = nullptr;
			EXPECT_EQ(sock_create(c.family, c.type, 0, &s), c.err) << c.family << "/" << c.type;
			// A refused creation must leave the caller's pointer as it was.
			EXPECT_EQ(s, nullptr);
			EXPECT_EQ(requests, c.asked) << c.family << "/" << c.type;
		}
		// A protocol the family does not have: its error, no socket left behind.
		struct socket *s = nullptr;
		EXPECT_EQ(sock_create(test_family::FAMILY, SOCK_DGRAM, 7, &s), -EPROTONOSUPPORT);
	});
}

TEST(SockCreate, ObsoletePacketSocketsBecomePacketFamilyOnceLogged)
{
	run_in_task([] {
		// Both rounds are converted and fail alike, but only round 0 may log. The once-only state
		// outlives the round, so an earlier call of this kind in the same process would break the
		// count of 1.
		for (int round = 0; round < 2; round++) {
			module_requests mr;
			struct socket *s = nullptr;
			int err = 0;
			std::string log = log_of([&] { err = sock_create(PF_INET, SOCK_PACKET, 0, &s); });
			EXPECT_EQ(err, -EAFNOSUPPORT);
			// The request names family 17, not PF_INET: the family was swapped before the look-up,
			// which then fails because no packet family is registered.
			EXPECT_EQ(requests, std::vector<std::string>{"net-pf-17"});
			std::string line = std::string(current->comm) + " uses obsolete (PF_INET,SOCK_PACKET)\n";
			EXPECT_EQ(vfs_test::count_of(log, line), round == 0 ? 1u : 0u) << log;
		}
	});
}

TEST(Sockfs, ASocketFileIsNamedByItsInodeAndListsItsProtocolName)
{
	run_in_task([] {
		sock_test::sock_pair p;
		struct socket *s = p.a;
		struct file *f = sock_alloc_file(s, 0, nullptr);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(s->file, f);
		EXPECT_EQ(f->private_data, s);
		EXPECT_EQ(f->f_flags & O_ACCMODE, (unsigned)O_RDWR);
		// 0140777 is the socket file type with read, write and execute for everyone.
		EXPECT_EQ(SOCK_INODE(s)->i_mode, 0140777u);
		int err = 0;
		EXPECT_EQ(sock_from_file(f, &err), s);

		char buf[64];
		char *name = d_path(&f->f_path, buf, sizeof(buf));
		ASSERT_FALSE(IS_ERR(name));
		EXPECT_EQ(std::string(name), "socket:[" + std::to_string(SOCK_INODE(s)->i_ino) + "]");

		struct dentry *d = f->f_path.dentry;
		char list[32];
		// A null buffer of size 0 only asks for the length: 20 letters of "system.sockprotoname"
		// and the closing NUL make 21. One byte less, as below, gives -ERANGE and not a cut-off
		// list.
		EXPECT_EQ(vfs_listxattr(d, nullptr, 0), 21);
		EXPECT_EQ(vfs_listxattr(d, list, 21), 21);
		EXPECT_EQ(std::string(list, 21), std::string("system.sockprotoname\0", 21));
		EXPECT_EQ(vfs_listxattr(d, list, 20), -ERANGE);
		char value[32] = {};
		// "TESTPLAIN" has 9 letters, and the NUL is counted too, so 10 bytes are needed and a
		// 9-byte buffer is refused.
		EXPECT_EQ(vfs_getxattr(d, "system.sockprotoname", value, sizeof(value)), 10);
		EXPECT_STREQ(value, "TESTPLAIN");
		EXPECT_EQ(vfs_getxattr(d, "system.sockprotoname", value, 9), -ERANGE);
		EXPECT_EQ(vfs_getxattr(d, "system.sockprotoname", nullptr, 0), 10);

		// A name given by the caller wins over the protocol's.
		struct file *g = sock_alloc_file(p.b, O_NONBLOCK, "given");
		ASSERT_FALSE(IS_ERR(g));
		EXPECT_EQ(vfs_getxattr(g->f_path.dentry, "system.sockprotoname", value, sizeof(value)), 6);
		EXPECT_STREQ(value, "given");
		EXPECT_TRUE(g->f_flags & O_NONBLOCK);
		// The files own the sockets now: their last put releases them.
		p.a = p.b = nullptr;
		fput(f);
		fput(g);
	});
}

TEST(Sockfs, TheFileReadsOnlyAtPositionZeroAndNotForNothing)
{
	run_in_task([] {
		sock_test::sock_pair p;
		struct file *f = sock_alloc_file(p.a, O_NONBLOCK, nullptr);
		ASSERT_FALSE(IS_ERR(f));
		// The file owns the socket from here on, so the pair gives up its pointer and the fput at
		// the end does the release.
		p.a = nullptr;
		char buf[8];
		// Any position but 0 counts as a seek, which a socket cannot do, so both directions fail
		// with -ESPIPE.
		loff_t pos = 1;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ESPIPE);
		EXPECT_EQ(kernel_write(f, buf, sizeof(buf), &pos), -ESPIPE);
		test_family::recv_calls = 0;
		pos = 0;
		// A read of zero bytes returns 0 without calling the family; the unchanged recv_calls is
		// what proves it.
		EXPECT_EQ(kernel_read(f, buf, 0, &pos), 0);
		EXPECT_EQ(test_family::recv_calls, 0);
		// A real read reaches the family: nothing queued on a non-blocking file.
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -EAGAIN);
		EXPECT_EQ(test_family::recv_calls, 1);
		// Writes reach the peer, which reads them back.
		struct file *g = sock_alloc_file(p.b, 0, nullptr);
		ASSERT_FALSE(IS_ERR(g));
		p.b = nullptr;
		EXPECT_EQ(kernel_write(f, "hello", 5, &pos), 5);
		// g is a blocking file, but the five bytes are already queued by the write above, so this
		// read does not wait.
		EXPECT_EQ(kernel_read(g, buf, sizeof(buf), &pos), 5);
		EXPECT_EQ(std::string(buf, 5), "hello");
		fput(f);
		fput(g);
	});
}

TEST(Sockfs, ReleasingWithAnAsyncListLogsAndStillFrees)
{
	run_in_task([] {
		// A user socket: its sock is counted in the namespace until it is freed.
		int before = sock_inuse_get(&init_net);
		struct socket *s;
		ASSERT_EQ(sock_create(test_family::FAMILY, SOCK_DGRAM, 0, &s), 0);
		EXPECT_EQ(sock_inuse_get(&init_net), before + 1);
		// A blank entry plays the part of an async subscriber that was never removed. Release must
		// report it and carry on, which the count falling back to `before` confirms.
		struct fasync_struct stale = {};
		s->wq.fasync_list = &stale;
		std::string log = log_of([&] { sock_release(s); });
		EXPECT_EQ(log, "__sock_release: fasync list not empty!\n");
		EXPECT_EQ(sock_inuse_get(&init_net), before);
	});
}

TEST(Sockfs, AKernelSocketHasNoOwnerButTheInodeOne)
{
	run_in_task([] {
		sock_test::sock_pair p;
		EXPECT_EQ(p.a->state, SS_CONNECTED);
		EXPECT_EQ(p.a->type, SOCK_DGRAM);
		// The sock's own view of inode number and owner has to agree with the inode of the socket
		// it is attached to.
		EXPECT_EQ(sock_i_ino(p.ska()), SOCK_INODE(p.a)->i_ino);
		EXPECT_TRUE(uid_eq(sock_i_uid(p.ska()), SOCK_INODE(p.a)->i_uid));
		// A lite socket has neither a sock nor operations yet, and sock_release must cope with
		// both being null.
		struct socket *lite;
		ASSERT_EQ(sock_create_lite(test_family::FAMILY, SOCK_DGRAM, 0, &lite), 0);
		EXPECT_EQ(lite->sk, nullptr);
		EXPECT_EQ(lite->ops, nullptr);
		EXPECT_EQ(lite->state, SS_UNCONNECTED);
		sock_release(lite);
	});
}

} // namespace
