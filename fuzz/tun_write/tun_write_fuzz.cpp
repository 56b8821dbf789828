// Writes to TUN/TAP interfaces as a program makes them: the first byte of each input picks
// one of twelve interfaces (TUN or TAP; with or without packet information; no virtio-net
// header, or one of 10 or 12 bytes), the rest is the write, in a buffer of exactly its size.
// TAP frames reach the LLC, SNAP and STP receive paths, whose test clients are registered.
// Every result is the written length or one of the write path's errors; a write that is
// accepted counts no drop or frame error, a refused one at most one of them, frame errors
// only for -EINVAL; no byte past the write is read (the sanitizers watch), and nothing the
// input made stays allocated.
#include <cstring>
#include <vector>

#include "../../drivers/net/tun/tests/tun_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/llc.h>

namespace {

constexpr int INTERFACES = 12;
tun_test::tun_nodes *nodes;
cred_test::user_memory *um;
struct file *files[INTERFACES];
struct tun_device *tuns[INTERFACES];
unsigned long llc_seen, snap_seen, stp_seen;

int llc_client_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	llc_seen++;
	kfree_skb(skb);
	return 0;
}
int snap_client_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	snap_seen++;
	kfree_skb(skb);
	return 0;
}
void stp_rcv(const struct stp_proto *, struct sk_buff *skb, struct net_device *)
{
	stp_seen++;
	kfree_skb(skb);
}
const struct stp_proto stp_generic = {{0}, stp_rcv, nullptr};
const struct stp_proto stp_garp = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, stp_rcv, nullptr};
const unsigned char snap_id[5] = {0x00, 0x00, 0x00, 0x88, 0xb5};

struct counts {
	u64 dropped = 0, frame_errors = 0;
};

counts counters_of(struct tun_device *tun)
{
	counts c;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const struct tun_cpu_counters *p = per_cpu_ptr(tun->counters, cpu);
		c.dropped += p->rx_dropped;
		c.frame_errors += p->rx_frame_errors;
	}
	return c;
}

bool write_error(long ret)
{
	switch (ret) {
	case -EINVAL:
	case -EFAULT:
	case -ENOMEM:
	case -EIO:
	case -EAGAIN:
	case -EMSGSIZE:
		return true;
	default:
		return false;
	}
}

void one_input(const uint8_t *data, size_t size)
{
	int which = data[0] % INTERFACES;
	// Exactly the write's bytes on the heap: a read past them is the sanitizer's to see.
	std::vector<u8> bytes(data + 1, data + size);
	fuzz::heap_watch watch;
	counts before = counters_of(tuns[which]);
	loff_t pos = 0;
	ssize_t ret = kernel_write(files[which], bytes.data(), bytes.size(), &pos);
	counts after = counters_of(tuns[which]);
	u64 dropped = after.dropped - before.dropped, errors = after.frame_errors - before.frame_errors;
	FUZZ_CHECK_MSG(ret == (ssize_t)bytes.size() || write_error(ret), "write of %zu gave %zd", bytes.size(), ret);
	if (ret >= 0)
		FUZZ_CHECK_MSG(dropped == 0 && errors == 0, "accepted, yet %llu drops and %llu frame errors",
			       (unsigned long long)dropped, (unsigned long long)errors);
	else
		FUZZ_CHECK_MSG(dropped + errors <= 1 && (!errors || ret == -EINVAL), "%zd with %llu drops, %llu errors",
			       ret, (unsigned long long)dropped, (unsigned long long)errors);
	rcu_barrier();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	net_test::machine_up();
	vfs_test::run_in_task([] {
		nodes = new tun_test::tun_nodes;
		um = new cred_test::user_memory;
		for (int i = 0; i < INTERFACES; i++) {
			bool tap = i & 1, no_pi = i & 2;
			int vnet = (i >> 2) % 3; // none, 10, 12
			files[i] = nodes->open_file(O_RDWR | O_NONBLOCK);
			FUZZ_CHECK(!IS_ERR(files[i]));
			auto ifr = um->alloc<struct ifreq>();
			memset(ifr.k, 0, sizeof(struct ifreq));
			snprintf(ifr->ifr_name, IFNAMSIZ, "fz%d", i);
			ifr->ifr_flags = (short)((tap ? IFF_TAP : IFF_TUN) | (no_pi ? IFF_NO_PI : 0) | (vnet ? IFF_VNET_HDR : 0));
			FUZZ_CHECK(files[i]->f_op->unlocked_ioctl(files[i], TUNSETIFF, (unsigned long)ifr.u) == 0);
			struct tun_queue *q = (struct tun_queue *)files[i]->private_data;
			tuns[i] = q->bound_to;
			if (vnet == 2)
				tuns[i]->vnet_hdr_len = 12;
			// Offloads on, so that headers asking for checksums and segments get as far as they can.
			rtnl_lock();
			tuns[i]->user_features = TUN_USER_FEATURES;
			// The seeds' frames are addressed to 02:00:00:00:00:01.
			if (tap) {
				static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x01};
				memcpy(tuns[i]->dev->dev_addr, addr, ETH_ALEN);
			}
			netdev_update_features(tuns[i]->dev);
			FUZZ_CHECK(dev_open(tuns[i]->dev, nullptr) == 0);
			rtnl_unlock();
		}
		FUZZ_CHECK(register_8022_client(0x42 + 2, llc_client_rcv) != nullptr);
		FUZZ_CHECK(register_snap_client(snap_id, snap_client_rcv) != nullptr);
		FUZZ_CHECK(stp_proto_register(&stp_generic) == 0);
		FUZZ_CHECK(stp_proto_register(&stp_garp) == 0);
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
