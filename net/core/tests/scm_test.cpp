// Control messages: descriptor lists and their limits, credentials and their checks, the
// append of a control message into too little room, and passed files installed as
// descriptors.
#include <gtest/gtest.h>

#include "sock_fixture.h"
#include "../../../fs/tests/file_fixture.h"

#include <vector>

#include <ombri/fdtable.h>
#include <ombri/pid.h>
#include <ombri/scm.h>

namespace {

using sock_test::run_in_task;
using sock_test::sock_pair;

// A control buffer built message by message, as a send's copy of the user's control data.
struct control {
	// Headers are written in place, so the buffer needs their alignment. Nothing checks the
	// capacity; the largest use, two lists of 200 descriptors, takes 2 * 816 = 1632 bytes.
	alignas(8) unsigned char buf[4096] = {};
	size_t len = 0;
	// A nonzero cmsg_len replaces only the length stored in the header, while the buffer still
	// advances by the real size of the data. That is how a header that disagrees with its data is
	// built.
	void add(int level, int type, const void *data, size_t n, size_t cmsg_len = 0)
	{
		auto *cm = (struct cmsghdr *)(buf + len);
		cm->cmsg_len = cmsg_len ? cmsg_len : CMSG_LEN(n);
		cm->cmsg_level = level;
		cm->cmsg_type = type;
		if (n)
			memcpy(CMSG_DATA(cm), data, n);
		len += CMSG_SPACE(n);
	}
	void rights(const std::vector<int> &fds) { add(SOL_SOCKET, SCM_RIGHTS, fds.data(), fds.size() * 4); }
	// The result points into this object and copies the current length, so the control must
	// outlive it, and a message added later is seen only after calling this again.
	struct msghdr msg()
	{
		struct msghdr m = {};
		m.msg_control = buf;
		m.msg_controllen = len;
		return m;
	}
};

// Reads the count without taking a reference, so the caller must know that something else, here
// the descriptor table, keeps the file alive.
long count_of(struct file *f) { return atomic_long_read(&f->f_count); }

// The test family's socket, dressed as a Unix one: descriptor passing is theirs alone.
struct unix_like {
	// A private copy of the operations, so the changed family touches this one socket. The
	// destructor's body puts the shared table back before the members go, so the pair is torn down
	// with its own operations.
	struct proto_ops ops = test_family::dgram_ops;
	sock_pair p;
	unix_like()
	{
		ops.family = PF_UNIX;
		p.a->ops = &ops;
	}
	~unix_like() { p.a->ops = &test_family::dgram_ops; }
};

TEST(Scm, DescriptorListsHoldAtMost253Files)
{
	run_in_task([] {
		file_test::own_files files;
		file_test::pseudo_files pf;
		int fd = pf.install(&file_test::plain_fops);
		// The reference is given back at once, as only the pointer is wanted; the open descriptor
		// keeps the file alive and is part of the base count.
		struct file *f = fget((unsigned)fd);
		fput(f);
		long base = count_of(f);
		unix_like u;
		// The limit applies to the sum over all messages of one send: 200 + 53 = 253 passes, 200 +
		// 54 = 254 is refused. An empty list is accepted and leaves no list behind.
		struct {
			std::vector<size_t> messages;
			int err;
			short count;
		} cases[] = {
			{{253}, 0, 253},
			{{254}, -EINVAL, 0},
			{{200, 200}, -EINVAL, 0},
			{{200, 53}, 0, 253},
			{{200, 54}, -EINVAL, 0},
			{{1}, 0, 1},
			{{0}, 0, 0},
		};
		for (auto &c : cases) {
			control ctl;
			for (size_t n : c.messages)
				ctl.rights(std::vector<int>(n, fd));
			struct msghdr msg = ctl.msg();
			struct scm_cookie scm = {};
			EXPECT_EQ(__scm_send(u.p.a, &msg, &scm), c.err) << c.messages[0];
			// The same descriptor is repeated, so each entry is one more reference to f. For 200
			// and 200 the references of the first message have to be dropped again when the second
			// one fails.
			EXPECT_EQ(count_of(f), base + c.count) << c.messages[0];
			if (c.count) {
				ASSERT_NE(scm.fp, nullptr);
				EXPECT_EQ(scm.fp->count, c.count);
				EXPECT_EQ(scm.fp->max, SCM_MAX_FD);
				EXPECT_NE(scm.fp->user, nullptr);
				struct scm_fp_list *dup = scm_fp_dup(scm.fp);
				ASSERT_NE(dup, nullptr);
				EXPECT_EQ(dup->count, c.count);
				// The copy is sized to what it holds and has no room to grow, unlike the original,
				// whose max stays at the limit.
				EXPECT_EQ(dup->max, c.count);
				EXPECT_EQ(count_of(f), base + 2 * c.count);
				// Destruction works on a cookie, so the copy gets one of its own; this drops its
				// references and leaves those of the first list.
				struct scm_cookie other = {};
				other.fp = dup;
				__scm_destroy(&other);
			} else {
				EXPECT_EQ(scm.fp, nullptr);
			}
			__scm_destroy(&scm);
			EXPECT_EQ(count_of(f), base);
		}
	});
}

TEST(Scm, DescriptorsNeedAUnixSocketAndOpenFiles)
{
	run_in_task([] {
		file_test::own_files files;
		file_test::pseudo_files pf;
		int fd = pf.install(&file_test::plain_fops);
		int closed = pf.install(&file_test::plain_fops);
		ASSERT_EQ(__close_fd(current->files, (unsigned)closed), 0);
		unix_like u;
		// This pair keeps its own family, so even a good descriptor is refused on it.
		sock_pair plain;
		struct {
			struct socket *sock;
			std::vector<int> fds;
			int err;
		} cases[] = {
			{plain.a, {fd}, -EINVAL},
			{u.p.a, {fd, -1}, -EBADF},
			{u.p.a, {closed}, -EBADF},
			{u.p.a, {fd, 1000}, -EBADF},
		};
		struct file *f = fget((unsigned)fd);
		fput(f);
		long base = count_of(f);
		for (auto &c : cases) {
			control ctl;
			ctl.rights(c.fds);
			struct msghdr msg = ctl.msg();
			struct scm_cookie scm = {};
			EXPECT_EQ(__scm_send(c.sock, &msg, &scm), c.err);
			EXPECT_EQ(scm.fp, nullptr);
			// In the lists that start with fd, that file may already have been taken when the bad
			// entry is met, so an unchanged count shows the error path gave it back.
			EXPECT_EQ(count_of(f), base);
		}
		// Other levels are skipped wherever they are; a malformed header is refused.
		control ctl;
		int v = 0;
		// A type has meaning only within its level: SCM_RIGHTS at level 0 is no descriptor list,
		// so the plain socket accepts it.
		ctl.add(0, SCM_RIGHTS, &v, 4);
		struct msghdr msg = ctl.msg();
		struct scm_cookie scm = {};
		EXPECT_EQ(__scm_send(plain.a, &msg, &scm), 0);
		// Type 77 is not known at SOL_SOCKET. It stands second, so the error also shows that the
		// walk goes on after a skipped message.
		ctl.add(SOL_SOCKET, 77, &v, 4);
		msg = ctl.msg();
		EXPECT_EQ(__scm_send(plain.a, &msg, &scm), -EINVAL);
	});
}

TEST(Scm, CredentialsAreExactlyOneRecordAndTheSendersOwn)
{
	run_in_task([] {
		sock_pair p;
		u32 me = (u32)task_tgid_vnr(current);
		// A header of 16 bytes and a record of 12 make 28, the one length accepted. A drop_cap of
		// -1 keeps all capabilities. The rows with 1000 pair each foreign id with its own
		// capability: losing CAP_SYS_ADMIN matters for another process id but not for user or
		// group ids.
		struct {
			struct ucred cred;
			size_t cmsg_len;
			int drop_cap;
			int err;
		} cases[] = {
			{{me, 0, 0}, 28, -1, 0},
			{{me, 0, 0}, 27, -1, -EINVAL},
			{{me, 0, 0}, 29, -1, -EINVAL},
			{{me, (u32)-1, 0}, 28, -1, -EINVAL},
			{{1, 0, 0}, 28, CAP_SYS_ADMIN, -EPERM},
			{{me, 1000, 0}, 28, CAP_SETUID, -EPERM},
			{{me, 0, 1000}, 28, CAP_SETGID, -EPERM},
			{{me, 1000, 1000}, 28, CAP_SYS_ADMIN, 0},
			// A process id no process has.
			{{999999, 0, 0}, 28, -1, -ESRCH},
		};
		for (auto &c : cases) {
			control ctl;
			ctl.add(SOL_SOCKET, SCM_CREDENTIALS, &c.cred, sizeof(c.cred), c.cmsg_len);
			// Keeps the declared length inside the buffer, so that 29 is refused for the size of
			// the record: CMSG_SPACE(13) is 32.
			if (c.cmsg_len > 28)
				ctl.len = CMSG_SPACE(c.cmsg_len - 16);
			struct msghdr msg = ctl.msg();
			struct scm_cookie scm = {};
			std::unique_ptr<cred_test::without_capability> nocap;
			if (c.drop_cap >= 0)
				nocap = std::make_unique<cred_test::without_capability>(c.drop_cap);
			EXPECT_EQ(__scm_send(p.a, &msg, &scm), c.err) << c.cred.pid << " " << c.cmsg_len;
			if (!c.err) {
				ASSERT_NE(scm.pid, nullptr);
				EXPECT_EQ(pid_vnr(scm.pid), (pid_t)c.cred.pid);
				EXPECT_EQ(scm.creds.pid, c.cred.pid);
				EXPECT_EQ(scm.creds.uid.val, c.cred.uid);
				EXPECT_EQ(scm.creds.gid.val, c.cred.gid);
			} else {
				EXPECT_EQ(scm.pid, nullptr);
			}
			// A successful send leaves a reference to the pid in the cookie; after a refusal the
			// pointer is null.
			put_pid(scm.pid);
		}
	});
}

TEST(Scm, AControlMessageIsCutToTheRoomLeft)
{
	run_in_task([] {
		cred_test::user_memory um;
		u8 payload[16];
		memset(payload, 0xab, sizeof(payload));
		// The whole message is 16 + 16 = 32 bytes. With room for 20 the header itself says 20 and
		// 4 data bytes follow; with 16 only the header fits; with 15 nothing is written and the
		// room stays.
		struct {
			size_t room;
			size_t written_len, left;
			bool ctrunc;
		} cases[] = {
			{20, 20, 0, true},
			{32, 32, 0, false},
			{40, 32, 8, false},
			{15, 0, 15, true},
			{16, 16, 0, true},
		};
		for (auto &c : cases) {
			auto buf = um.alloc<u8>(64);
			// A filler unlike the payload, so that a byte written past the room would show.
			memset(buf.k, 0xee, 64);
			struct msghdr msg = {};
			msg.msg_control_user = buf.u;
			msg.msg_controllen = c.room;
			EXPECT_EQ(put_cmsg(&msg, SOL_SOCKET, SO_TIMESTAMP_NEW, sizeof(payload), payload), 0);
			EXPECT_EQ(msg.msg_controllen, c.left) << c.room;
			EXPECT_EQ((msg.msg_flags & MSG_CTRUNC) != 0, c.ctrunc) << c.room;
			struct cmsghdr h;
			memcpy(&h, buf.k, sizeof(h));
			if (c.written_len) {
				EXPECT_EQ(h.cmsg_len, c.written_len) << c.room;
				EXPECT_EQ(h.cmsg_level, SOL_SOCKET);
				EXPECT_EQ(h.cmsg_type, SO_TIMESTAMP_NEW);
				if (c.written_len > 16)
					EXPECT_EQ(buf.k[c.written_len - 1], 0xab);
			}
			// Nothing past what the message was given room for.
			EXPECT_EQ(buf.k[c.written_len ? c.written_len : 0], 0xee) << c.room;
		}
		// Without a control buffer the call still succeeds and only flags the truncation; a
		// failing copy to the user, below, is an error.
		struct msghdr none = {};
		EXPECT_EQ(put_cmsg(&none, SOL_SOCKET, 1, 4, payload), 0);
		EXPECT_TRUE(none.msg_flags & MSG_CTRUNC);
		struct msghdr fault = {};
		fault.msg_control_user = um.end<u8>();
		fault.msg_controllen = 64;
		EXPECT_EQ(put_cmsg(&fault, SOL_SOCKET, 1, 4, payload), -EFAULT);
	});
}

TEST(Scm, PassedFilesBeyondTheRoomAreDroppedAndTruncationFlagged)
{
	run_in_task([] {
		file_test::own_files files;
		file_test::pseudo_files pf;
		cred_test::user_memory um;
		unix_like u;
		std::vector<int> fds;
		std::vector<struct file *> fs;
		for (int i = 0; i < 3; i++) {
			fds.push_back(pf.install(&file_test::plain_fops));
			fs.push_back(fget((unsigned)fds.back()));
			fput(fs.back());
		}
		// The third file is the first to be left out when room is short, so its count tells
		// whether undelivered files are released.
		long third_before = count_of(fs[2]);
		// Room of CMSG_LEN(8) = 24 leaves 24 - 16 = 8 bytes, two descriptors of the three. Room of
		// 16 holds a header but no descriptor, so no message is written at all.
		struct {
			size_t room;
			int delivered;
			unsigned int flags;
		} cases[] = {
			{CMSG_LEN(8), 2, MSG_CMSG_CLOEXEC},
			{CMSG_SPACE(12), 3, 0},
			{16, 0, 0},
			{0, 0, 0},
		};
		for (auto &c : cases) {
			control ctl;
			ctl.rights(fds);
			struct msghdr smsg = ctl.msg();
			struct scm_cookie scm = {};
			// The list is collected again in each round because scm_detach_fds uses it up,
			// delivered or not.
			ASSERT_EQ(__scm_send(u.p.a, &smsg, &scm), 0);
			auto buf = um.alloc<u8>(64);
			struct msghdr msg = {};
			msg.msg_control_user = buf.u;
			msg.msg_controllen = c.room;
			msg.msg_flags = c.flags;
			scm_detach_fds(&msg, &scm);
			EXPECT_EQ(scm.fp, nullptr);
			EXPECT_EQ((msg.msg_flags & MSG_CTRUNC) != 0, c.delivered < 3) << c.room;
			struct cmsghdr h;
			memcpy(&h, buf.k, sizeof(h));
			if (c.delivered) {
				EXPECT_EQ(h.cmsg_len, CMSG_LEN(4 * (size_t)c.delivered));
				EXPECT_EQ(h.cmsg_level, SOL_SOCKET);
				EXPECT_EQ(h.cmsg_type, SCM_RIGHTS);
				size_t room_after = c.room - CMSG_SPACE(4 * (size_t)c.delivered);
				// The padded size is taken from the room: 24 - 24 = 0 for two descriptors and 32 -
				// 32 = 0 for three. The comparison keeps the unsigned difference from being used
				// where it would wrap.
				EXPECT_EQ(msg.msg_controllen, c.room < CMSG_SPACE(4 * (size_t)c.delivered) ? 0 : room_after);
			} else {
				EXPECT_EQ(msg.msg_controllen, c.room);
			}
			for (int i = 0; i < c.delivered; i++) {
				int nfd;
				memcpy(&nfd, buf.k + 16 + 4 * i, 4);
				struct file *got = fget((unsigned)nfd);
				EXPECT_EQ(got, fs[i]);
				fput(got);
				EXPECT_EQ(test_bit(nfd, files_fdtable(current->files)->close_on_exec),
					  (c.flags & MSG_CMSG_CLOEXEC) != 0);
				// Closing drops the reference the new descriptor held, which the count check after
				// the loop relies on.
				EXPECT_EQ(__close_fd(current->files, (unsigned)nfd), 0);
			}
			EXPECT_EQ(count_of(fs[2]), third_before) << c.room;
		}
	});
}

} // namespace
