// The options of a received TCP header: each input holds a byte of switches (SYN or not,
// established or not, a cookie record or none, the namespace's SACK, timestamp and window
// scale settings, what the socket already agreed) and up to 40 option bytes. The header sits
// in a buffer of exactly its own size, so a read past the options is caught; the parse must
// keep the shift within 14, place a SACK option inside the header, leave a cookie of -1, 0
// or 4 to 16 bytes, and read a timestamp only where it may.
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/net_namespace.h>
#include <ombri/tcp.h>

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
	return 0;
}
