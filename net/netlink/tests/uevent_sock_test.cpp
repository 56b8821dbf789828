// The uevent sockets: a program bound to group 1 of NETLINK_KOBJECT_UEVENT receives the
// kernel's events as bare payloads, and messages programs send there are relayed to the
// other listeners once the sender proves CAP_SYS_ADMIN, with the next sequence number.
#include <gtest/gtest.h>

#include "netlink_fixture.h"
#include "../../../fs/sysfs/tests/sysfs_boot.h"

#include <ombri/kobject.h>

// The counter behind the SEQNUM field, read here to work out which number an event carries.
extern "C" u64 uevent_seqnum;

namespace {

using namespace nl_test;

// Opens a socket that hears the uevent group. Port 0 lets the kernel choose the port, and the mask
// 1 selects group 1. The caller closes the descriptor.
long uevent_listener(user_memory &um)
{
	long fd = nl_socket(NETLINK_KOBJECT_UEVENT, SOCK_DGRAM);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(nl_bind(um, (int)fd, 0, 1), 0);
	return fd;
}

// The NUL-separated strings of a payload.
std::vector<std::string> fields(const std::vector<u8> &d)
{
	std::vector<std::string> out;
	std::string cur;
	for (u8 c : d) {
		// A string is stored when its NUL arrives, so bytes after the last NUL are left out:
		// "a\0b" gives just "a".
		if (c == 0) {
			out.push_back(cur);
			cur.clear();
		} else {
			cur.push_back((char)c);
		}
	}
	return out;
}

TEST(UeventSockets, KernelEventsReachListenersAsBarePayloads)
{
	run([](user_memory &um) {
		// The filesystem may already be registered in this process, so it is booted only when the
		// lookup finds nothing; a successful lookup takes a reference that has to be put back.
		if (struct file_system_type *t = get_fs_type("sysfs"))
			put_filesystem(t);
		else
			ASSERT_EQ(sysfs_boot(), 0);
		long fd = uevent_listener(um);
		static struct kset_uevent_ops ops = {};
		struct kset *set = kset_create_and_add("nltestbus", &ops, nullptr);
		ASSERT_NE(set, nullptr);
		static struct kobj_type ktype = {};
		// The object has static storage, so there is nothing for release to free.
		ktype.release = [](struct kobject *) {};
		static struct kobject dev = {};
		// Must be set before the object is added: with no parent given, the set becomes its
		// parent, which yields the path /nltestbus/dev0.
		dev.kset = set;
		ASSERT_EQ(kobject_init_and_add(&dev, &ktype, nullptr, "dev0"), 0);
		// Empties the queue of anything sent during the setup, so that the next read returns the
		// event raised below.
		while (nl_recv(um, (int)fd, 4096).ret > 0) {
		}
		ASSERT_EQ(kobject_uevent(&dev, KOBJ_ADD), 0);
		received r = nl_recv(um, (int)fd, 4096);
		ASSERT_GT(r.ret, 0);
		auto f = fields(r.data);
		ASSERT_GE(f.size(), 5u);
		EXPECT_EQ(f[0], "add@/nltestbus/dev0");
		EXPECT_EQ(f[1], "ACTION=add");
		EXPECT_EQ(f[2], "DEVPATH=/nltestbus/dev0");
		EXPECT_EQ(f[3], "SUBSYSTEM=nltestbus");
		// The number is checked as the last string, since other variables may stand between it and
		// SUBSYSTEM.
		EXPECT_EQ(f.back(), "SEQNUM=" + std::to_string(uevent_seqnum));
		EXPECT_EQ(r.from.nl_pid, 0u);
		EXPECT_EQ(r.from.nl_groups, 1u);
		kobject_del(&dev);
		kobject_put(&dev);
		kset_unregister(set);
		while (nl_recv(um, (int)fd, 4096).ret > 0) {
		}
		sys_close((unsigned int)fd);
	});
}

TEST(UeventSockets, MessagesFromProgramsAreRelayed)
{
	run([](user_memory &um) {
		long listener = uevent_listener(um);
		long sender = nl_socket(NETLINK_KOBJECT_UEVENT, SOCK_DGRAM);
		// Extended acknowledgements have to be on for the refusals below to carry their text.
		ASSERT_EQ(set_opt(um, (int)sender, SOL_NETLINK, NETLINK_EXT_ACK, 1), 0);
		// Bound without a group, the sender doesn't hear the relayed messages, so what it reads is
		// replies to its own requests.
		ASSERT_EQ(nl_bind(um, (int)sender, 0), 0);
		msg_builder m;
		// The NULs are added as characters because a literal converted to a string would end at
		// its first one.
		std::string body = std::string("change@/devices/x") + '\0' + "ACTION=change" + '\0';
		m.msg(NLMSG_MIN_TYPE, NLM_F_REQUEST, 3).put(body.data(), body.size()).end();
		{
			cred_test::without_capability no(CAP_SYS_ADMIN);
			// The send itself reports the full length; the refusal arrives as an error message on
			// the sender's socket.
			EXPECT_EQ(nl_send(um, (int)sender, m.b, 0), (long)m.b.size());
		}
		auto err = messages_of(nl_recv(um, (int)sender, 4096).data);
		ASSERT_EQ(err.size(), 1u);
		EXPECT_EQ(err[0].h.nlmsg_type, NLMSG_ERROR);
		EXPECT_EQ(err[0].error(), -EPERM);
		// The body has 18 + 14 = 32 bytes and the message 48, already aligned, so the text starts
		// right after the error number and the quoted request.
		EXPECT_EQ(as_str(attrs_of(err[0].payload, 4 + m.b.size())[NLMSGERR_ATTR_MSG]),
			  "missing CAP_SYS_ADMIN capability");
		EXPECT_EQ(nl_recv(um, (int)listener, 4096).ret, -EAGAIN);

		// Read before the send, because relaying advances the counter.
		u64 before = uevent_seqnum;
		EXPECT_EQ(nl_send(um, (int)sender, m.b, 0), (long)m.b.size());
		EXPECT_EQ(nl_recv(um, (int)sender, 4096).ret, -EAGAIN) << "success needs no answer";
		received r = nl_recv(um, (int)listener, 4096);
		std::string seq = "SEQNUM=" + std::to_string(before + 1);
		std::vector<u8> want(body.begin(), body.end());
		want.insert(want.end(), seq.begin(), seq.end());
		want.push_back(0);
		EXPECT_EQ(r.data, want);
		EXPECT_EQ(r.from.nl_pid, 0u);

		// The relayed message with its number may fill 2048 bytes, not one more.
		for (int over : {0, 1}) {
			// Worked out anew in each round, since the relay of the first round moves the number
			// on and may lengthen it.
			std::string next = "SEQNUM=" + std::to_string(uevent_seqnum + 1);
			// Takes off the number string with its NUL and the 16-byte header. With "SEQNUM=7"
			// that is 2048 - 9 - 16 = 2023 payload bytes.
			size_t room = 2048 - (next.size() + 1) - 16;
			size_t extra = room + (size_t)over;
			msg_builder big;
			std::vector<u8> payload(extra, 'a');
			// Asking for an acknowledgement makes the accepted message answer too, so both rounds
			// can read one reply.
			big.msg(NLMSG_MIN_TYPE, NLM_F_REQUEST | NLM_F_ACK, 4).put(payload.data(), payload.size()).end();
			nl_send(um, (int)sender, big.b, 0);
			auto a = messages_of(nl_recv(um, (int)sender, 4096).data);
			ASSERT_EQ(a.size(), 1u);
			if (extra == room) {
				EXPECT_EQ(a[0].error(), 0);
				// The listener gets it without the 16-byte header.
				EXPECT_EQ(nl_recv(um, (int)listener, 4096).ret, (long)(2048 - 16));
			} else {
				EXPECT_EQ(a[0].error(), -EINVAL);
				// The request is echoed padded to its alignment, the attributes after it.
				EXPECT_EQ(as_str(attrs_of(a[0].payload, 4 + NLMSG_ALIGN(big.b.size()))[NLMSGERR_ATTR_MSG]),
					  "uevent message too big");
			}
		}
		sys_close((unsigned int)listener);
		sys_close((unsigned int)sender);
	});
}

} // namespace
