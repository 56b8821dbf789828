// Frames from the wire: a driver hands whatever arrived to the receive path. Each input is
// one frame: two bytes give its length (0 to 2048), one byte how many bytes stay in the
// linear part, one byte how many page fragments carry the rest; the frame's bytes follow
// (repeated when the input is shorter). The frame is classified by the Ethernet code and
// received on a test device with a tap and a handler of the local experimental type, once
// through netif_receive_skb and once through GRO on the device's NAPI context, where the
// tunnelled-Ethernet offload and a test offload of the local type read it. No byte outside
// the frame is read (the sanitizers watch), and every frame either reaches the tap or is
// counted in the device's rx_dropped, and never both reaches the handler and is counted.
#include <cstring>

#include "../../net/core/tests/dev_datapath_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/gfp.h>
#include <ombri/mm.h>

namespace {

dp_test::tx_script script;
struct net_device *dev;
dp_test::catcher *tap, *handler;
struct napi_struct napi;
struct packet_offload local_offload;

int idle_poll(struct napi_struct *, int) { return 0; }

struct sk_buff *build(const uint8_t *data, size_t size)
{
	unsigned int len = ((unsigned int)data[0] << 8 | data[1]) % 2049;
	unsigned int linear = data[2] % (len + 1);
	unsigned int nfrags = data[3] % 4 + 1;
	data += 4;
	size -= 4;
	std::vector<u8> bytes(len);
	for (unsigned int i = 0; i < len; i++)
		bytes[i] = size ? data[i % size] : 0;
	struct sk_buff *skb = alloc_skb(linear + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	memcpy(skb_put(skb, linear), bytes.data(), linear);
	unsigned int rest = len - linear, off = linear;
	// The rest spread over page fragments, the last taking what is left.
	for (unsigned int f = 0; rest && f < nfrags; f++) {
		unsigned int part = f + 1 == nfrags ? rest : rest / (nfrags - f);
		if (!part)
			continue;
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page) {
			kfree_skb(skb);
			return nullptr;
		}
		memcpy(page_address(page), bytes.data() + off, part);
		skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, page, 0, (int)part);
		skb->len += part;
		skb->data_len += part;
		skb->truesize += PAGE_SIZE;
		off += part;
		rest -= part;
	}
	return skb;
}

void one_frame(const uint8_t *data, size_t size, bool gro)
{
	struct sk_buff *skb = build(data, size);
	if (!skb)
		return;
	size_t seen = tap->devs.size(), taken = handler->devs.size();
	long dropped = atomic_long_read(&dev->rx_dropped);
	skb->protocol = eth_type_trans(skb, dev);
	local_bh_disable();
	if (gro) {
		skb->hash = data[2];
		napi_gro_receive(&napi, skb);
		napi_gro_flush(&napi, false);
		gro_normal_list(&napi);
	} else {
		netif_receive_skb(skb);
	}
	local_bh_enable();
	size_t reached = tap->devs.size() - seen;
	long counted = atomic_long_read(&dev->rx_dropped) - dropped;
	// A tagged frame is shown to the tap before its handlers are looked for, so it may be
	// both seen and counted; it is never lost, nor counted or delivered twice.
	FUZZ_CHECK_MSG(reached <= 1 && counted >= 0 && counted <= 1 && reached + (size_t)counted >= 1,
		       "tap %zu, dropped %ld", reached, counted);
	FUZZ_CHECK(handler->devs.size() - taken <= reached);
	FUZZ_CHECK(!(handler->devs.size() - taken && counted));
}

void one_input(const uint8_t *data, size_t size)
{
	one_frame(data, size, false);
	one_frame(data, size, true);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	net_test::machine_up();
	vfs_test::run_in_task([] {
		dev = dp_test::up_device("f0", &script);
		dev->features |= NETIF_F_GRO;
		netif_napi_add(dev, &napi, idle_poll, NAPI_POLL_WEIGHT);
		local_offload.type = cpu_to_be16(0x88B5);
		local_offload.callbacks.gro_receive = dp_test::flow_byte_gro_receive;
		dev_add_offload(&local_offload);
		tap = new dp_test::catcher(ETH_P_ALL, dev);
		handler = new dp_test::catcher(0x88B5);
		tap->add();
		handler->add();
	});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4 || size > 4096)
		return -1;
	vfs_test::run_in_task([&] {
		one_input(data, size);
		// The records grow with every input: only their counts matter here.
		tap->devs.clear();
		tap->users.clear();
		tap->pkt_types.clear();
		tap->cpus.clear();
		tap->stamps.clear();
		handler->devs.clear();
		handler->users.clear();
		handler->pkt_types.clear();
		handler->cpus.clear();
		handler->stamps.clear();
	});
	return 0;
}
