// Control messages both ways: each input holds a control buffer for ip_cmsg_send (any
// length, level and type, with and without IPv6 packet info allowed) and a received packet
// (any header, a linear part and the rest in a page, the packet-info, option and fragment
// fields of its control block, a complete checksum or none) that ip_cmsg_recv_offset reads
// under the input's cmsg_flags and that, as an ICMP message and as a local error, goes
// through the error queue to ip_recv_error. Nothing outside a buffer is read, a failed
// send's options are freed, and a receive whose messages did not all fit says MSG_CTRUNC.
#include <cstring>
#include <vector>

#include "../../net/ipv4/tests/inet_sock_fixture.h"
#include "fuzz_kernel.h"

#include <uapi/ombri/icmp.h>

namespace {

cred_test::user_memory *um;

struct input {
	const uint8_t *p;
	size_t left;
	u8 byte()
	{
		if (!left)
			return 0;
		left--;
		return *p++;
	}
	u16 word() { return (u16)(byte() << 8 | byte()); }
};

// The control space a receive used, into a buffer of `room` bytes.
struct recv_result {
	size_t used;
	bool ctrunc;
};

recv_result receive(struct sock *sk, struct sk_buff *skb, size_t room, int tlen, int offset)
{
	um->reset();
	auto ctl = um->alloc<u8>(room ? room : 1);
	struct msghdr msg = {};
	msg.msg_control_user = (void __user *)ctl.u;
	msg.msg_controllen = room;
	ip_cmsg_recv_offset(&msg, sk, skb, tlen, offset);
	FUZZ_CHECK(msg.msg_controllen <= room);
	return {room - msg.msg_controllen, (msg.msg_flags & MSG_CTRUNC) != 0};
}

struct sk_buff *packet(input &in, u8 flags)
{
	u8 split = in.byte();
	size_t len = in.left > 1500 ? 1500 : in.left;
	if (len < 20)
		return nullptr;
	size_t linear = len;
	if ((flags & 0x02) && len > 24)
		linear = 20 + split % (len - 20);
	struct sk_buff *skb = alloc_skb((unsigned int)linear + 64, GFP_KERNEL);
	FUZZ_CHECK(skb);
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	u8 *d = (u8 *)skb_put(skb, (unsigned int)linear);
	memcpy(d, in.p, linear);
	size_t ihl = (d[0] & 15) * 4u;
	if (ihl < 20 || ihl > linear)
		ihl = 20;
	d[0] = (u8)(0x40 | ihl / 4);
	if (len > linear) {
		struct page *page = alloc_page(GFP_KERNEL);
		FUZZ_CHECK(page);
		memcpy(page_address(page), in.p + linear, len - linear);
		skb_fill_page_desc(skb, 0, page, 0, (int)(len - linear));
		skb->len += (unsigned int)(len - linear);
		skb->data_len += (unsigned int)(len - linear);
		skb->truesize += PAGE_SIZE;
	}
	in.p += len;
	in.left -= len;
	skb_set_transport_header(skb, (int)ihl);
	return skb;
}

void one_input(const uint8_t *data, size_t size)
{
	fuzz::heap_watch watch;
	input in = {data, size};
	u8 flags = in.byte();
	struct sock *sk = inet_sock_test::make_sock(SOCK_DGRAM);
	struct inet_sock *inet = inet_sk(sk);

	// Sending: an exact-size copy of the control buffer.
	size_t clen = in.byte();
	if (clen > in.left)
		clen = in.left;
	u8 *control = (u8 *)malloc(clen ? clen : 1);
	memcpy(control, in.p, clen);
	in.p += clen;
	in.left -= clen;
	struct msghdr msg = {};
	msg.msg_control = control;
	msg.msg_controllen = clen;
	struct ipcm_cookie ipc;
	ipcm_init_sk(&ipc, inet);
	int err = ip_cmsg_send(sk, &msg, &ipc, flags & 0x01);
	FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -EPERM, "ip_cmsg_send: %d", err);
	kfree(ipc.opt);
	free(control);

	// Receiving.
	inet->cmsg_flags = in.word() & IP_CMSG_ALL;
	size_t room = in.byte();
	int tlen = in.byte() % 64;
	int offset = in.byte() % 64;
	u32 csum = (u32)in.word() << 16 | in.word();
	u16 frag_max = in.word();
	int iif = in.byte() % 4;
	__be32 spec = (__be32)((u32)in.word() << 16 | in.word());
	struct sk_buff *skb = packet(in, flags);
	if (skb) {
		if (flags & 0x04) {
			skb->ip_summed = CHECKSUM_COMPLETE;
			skb->csum = csum;
		}
		IPCB(skb)->iif = iif;
		IPCB(skb)->opt.faddr = spec;
		IPCB(skb)->opt.optlen = (unsigned char)(ip_hdrlen(skb) - 20);
		IPCB(skb)->frag_max_size = frag_max;
		recv_result all = receive(sk, skb, 2048, tlen, offset);
		recv_result part = receive(sk, skb, room, tlen, offset);
		if (part.used == all.used && !all.ctrunc)
			FUZZ_CHECK_MSG(!part.ctrunc || room < all.used + 8, "cut with room %zu for %zu", room, all.used);
		if (room + 8 <= all.used)
			FUZZ_CHECK_MSG(part.ctrunc, "%zu bytes of messages into %zu without MSG_CTRUNC", all.used, room);

		// The error queue: the packet as an ICMP message quoting a header, and a local error.
		inet->recverr = 1;
		unsigned int quote = ip_hdrlen(skb) + 8 + 20;
		if (skb_headlen(skb) >= quote)
			ip_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7), frag_max, skb_network_header(skb) + quote);
		ip_local_error(sk, EMSGSIZE, spec, cpu_to_be16(7), frag_max);
		kfree_skb(skb);
		for (int round = 0; round < 3; round++) {
			um->reset();
			size_t dlen = in.byte();
			auto ctl = um->alloc<u8>(room ? room : 1);
			std::vector<u8> buf(dlen);
			struct kvec vec = {buf.data(), dlen};
			struct sockaddr_in sin;
			struct msghdr m = {};
			iov_iter_kvec(&m.msg_iter, READ, &vec, 1, dlen);
			m.msg_name = &sin;
			m.msg_control_user = (void __user *)ctl.u;
			m.msg_controllen = room;
			int addr_len = 0;
			int got = ip_recv_error(sk, &m, (int)dlen, &addr_len);
			if (round == 2) {
				FUZZ_CHECK_MSG(got == -EAGAIN, "a third error: %d", got);
				break;
			}
			if (got == -EAGAIN)
				break;
			FUZZ_CHECK_MSG(got >= 0 && (size_t)got <= dlen, "ip_recv_error: %d into %zu", got, dlen);
			FUZZ_CHECK(m.msg_flags & MSG_ERRQUEUE);
			if (room < CMSG_LEN(32))
				FUZZ_CHECK_MSG(m.msg_flags & MSG_CTRUNC, "IP_RECVERR into %zu without MSG_CTRUNC", room);
		}
	}
	inet_sock_test::close_sock(sk);
	rcu_barrier();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nl_test::machine_up();
	um = new cred_test::user_memory;
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
