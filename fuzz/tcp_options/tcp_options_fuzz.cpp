// The options of a received TCP header: each input holds a byte of switches (SYN or not,
// established or not, a cookie record or none, the namespace's SACK, timestamp and window
// scale settings, what the socket already agreed) and up to 40 option bytes. The header sits
// in a buffer of exactly its own size, so a read past the options is caught; the parse must
// keep the shift within 14, place a SACK option inside the header, leave a cookie of -1, 0
// or 4 to 16 bytes, and read a timestamp only where it may. The same bytes then choose an
// option set as the engine writes it (a SYN's, an established segment's with SACK blocks),
// which must parse back to its values.
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/net_namespace.h>
#include <ombri/tcp.h>

namespace {

u32 word_at(const uint8_t *data, size_t size, size_t at)
{
	u32 v = 0;
	for (size_t i = 0; i < 4; i++)
		v = v << 8 | (at + i < size ? data[at + i] : 0);
	return v;
}

struct sk_buff *header_skb(struct sk_buff *skb, std::vector<u8> &hdr, u8 flags)
{
	memset(skb, 0, sizeof(*skb));
	hdr[12] = (u8)((hdr.size() / 4) << 4);
	hdr[13] = flags;
	skb->head = skb->data = hdr.data();
	return skb;
}

// Writes an option set and reads it back as a peer would.
void round_trip(const uint8_t *data, size_t size)
{
	static struct tcp_sock *tp = (struct tcp_sock *)calloc(1, sizeof(struct tcp_sock));
	memset(tp, 0, sizeof(*tp));
	u8 sw = data[0];
	struct tcp_out_options opts = {};
	opts.tsval = word_at(data, size, 1);
	opts.tsecr = word_at(data, size, 5);
	if (sw & 0x01)
		opts.options |= OPTION_TS;
	bool syn = sw & 0x02;
	unsigned int len;
	if (syn) {
		opts.mss = (u16)(word_at(data, size, 9) >> 16);
		opts.ws = (u8)(data[size - 1] % (TCP_MAX_WSCALE + 1));
		if (sw & 0x04)
			opts.options |= OPTION_WSCALE;
		if (sw & 0x08)
			opts.options |= OPTION_SACK_ADVERTISE;
		len = (opts.mss ? 4 : 0) + (opts.options & OPTION_TS ? 12 : 0) + (opts.options & OPTION_WSCALE ? 4 : 0) +
		      ((opts.options & OPTION_SACK_ADVERTISE) && !(opts.options & OPTION_TS) ? 4 : 0);
	} else {
		unsigned int room = ((opts.options & OPTION_TS) ? 24u : 36u) / 8;
		unsigned int n = (sw >> 4) % (room + 1);
		tp->rx_opt.dsack = n && (sw & 0x04);
		for (unsigned int i = 0; i < TCP_NUM_SACKS; i++)
			tp->selective_acks[i] = {word_at(data, size, 9 + 8 * i), word_at(data, size, 13 + 8 * i)};
		tp->duplicate_sack[0] = {opts.tsecr, opts.tsval};
		opts.num_sack_blocks = (u8)n;
		len = (opts.options & OPTION_TS ? 12 : 0) + (n ? 4 + 8 * n : 0);
	}
	FUZZ_CHECK(len <= MAX_TCP_OPTION_SPACE);
	std::vector<u8> hdr(20 + len, 0);
	bool dsack = tp->rx_opt.dsack;
	tcp_write_options(tp, hdr.data() + 20, &opts);

	init_net.ipv4.sysctl_tcp_sack = init_net.ipv4.sysctl_tcp_timestamps = init_net.ipv4.sysctl_tcp_window_scaling = 1;
	struct sk_buff skb;
	struct tcp_options_received rx = {};
	rx.tstamp_ok = 1;
	rx.sack_ok = TCP_SACK_SEEN;
	tcp_parse_options(&init_net, header_skb(&skb, hdr, syn ? TCPHDR_SYN : TCPHDR_ACK), &rx, !syn, nullptr);
	FUZZ_CHECK(rx.saw_tstamp == !!(opts.options & OPTION_TS));
	if (rx.saw_tstamp)
		FUZZ_CHECK(rx.rcv_tsval == opts.tsval && rx.rcv_tsecr == opts.tsecr);
	if (syn) {
		FUZZ_CHECK(rx.mss_clamp == opts.mss);
		FUZZ_CHECK(rx.wscale_ok == !!(opts.options & OPTION_WSCALE));
		if (rx.wscale_ok)
			FUZZ_CHECK(rx.snd_wscale == opts.ws);
		return;
	}
	u8 sacked = TCP_SKB_CB(&skb)->sacked;
	FUZZ_CHECK(!!sacked == !!opts.num_sack_blocks);
	if (!sacked)
		return;
	FUZZ_CHECK(hdr[sacked + 1] == 2 + 8 * opts.num_sack_blocks);
	for (unsigned int i = 0; i < opts.num_sack_blocks; i++) {
		const struct tcp_sack_block &b =
			dsack && i == 0 ? tp->duplicate_sack[0] : tp->selective_acks[i - (dsack ? 1 : 0)];
		FUZZ_CHECK(word_at(hdr.data(), hdr.size(), sacked + 2 + 8 * i) == b.start_seq);
		FUZZ_CHECK(word_at(hdr.data(), hdr.size(), sacked + 6 + 8 * i) == b.end_seq);
	}
	FUZZ_CHECK(!tp->rx_opt.dsack);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 41)
		return -1;
	u8 sw = data[0];
	size_t optlen = (size - 1 + 3) & ~size_t(3);
	size_t hdrlen = 20 + optlen;
	std::vector<u8> hdr(hdrlen, 0);
	memcpy(hdr.data() + 20, data + 1, size - 1);
	// Padding beyond the input's bytes is end-of-list, as a sender would write it.
	hdr[12] = (u8)((hdrlen / 4) << 4);
	hdr[13] = (sw & 0x01) ? TCPHDR_SYN : TCPHDR_ACK;

	struct sk_buff skb;
	memset(&skb, 0, sizeof(skb));
	skb.head = skb.data = hdr.data();
	skb.transport_header = 0;

	init_net.ipv4.sysctl_tcp_sack = (sw >> 3) & 1;
	init_net.ipv4.sysctl_tcp_timestamps = (sw >> 4) & 1;
	init_net.ipv4.sysctl_tcp_window_scaling = (sw >> 5) & 1;
	int estab = (sw >> 1) & 1;

	struct tcp_options_received rx = {};
	rx.sack_ok = (sw >> 6) & 1 ? TCP_SACK_SEEN : 0;
	rx.tstamp_ok = (sw >> 7) & 1;
	rx.user_mss = 1000;
	struct tcp_fastopen_cookie foc = {};
	foc.len = -1;
	tcp_parse_options(&init_net, &skb, &rx, estab, (sw & 0x04) ? &foc : nullptr);

	FUZZ_CHECK(rx.snd_wscale <= TCP_MAX_WSCALE);
	u8 sacked = TCP_SKB_CB(&skb)->sacked;
	if (sacked) {
		FUZZ_CHECK(rx.sack_ok);
		FUZZ_CHECK_MSG(sacked >= 20 && sacked + 10u <= hdrlen, "SACK option at %u of %zu", sacked, hdrlen);
		FUZZ_CHECK(hdr[sacked] == TCPOPT_SACK);
	}
	FUZZ_CHECK_MSG(foc.len == -1 || foc.len == 0 || (foc.len >= 4 && foc.len <= 16), "cookie length %d", foc.len);
	if (estab || !(sw & 0x01)) {
		// Outside a SYN nothing of the handshake changes.
		FUZZ_CHECK(rx.mss_clamp == 0);
		FUZZ_CHECK(!rx.wscale_ok && rx.snd_wscale == 0);
	}
	// A cookie comes only with a SYN.
	if (!(sw & 0x01))
		FUZZ_CHECK(foc.len == -1);
	FUZZ_CHECK(rx.mss_clamp <= rx.user_mss);
	if (rx.saw_tstamp)
		FUZZ_CHECK(estab ? rx.tstamp_ok : init_net.ipv4.sysctl_tcp_timestamps);

	round_trip(data, size);
	return 0;
}
