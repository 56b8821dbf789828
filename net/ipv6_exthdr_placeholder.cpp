// PLACEHOLDER for IPv6's extension-header walk, until IPv6 lands (its issue replaces this
// file with its own). It walks the chain as IPv6 defines it: hop-by-hop options (0),
// routing (43), fragment (44), authentication (51) and destination options (60) are
// skipped; "no next header" (59) ends the walk with an error; a fragment that is not the
// first ends it at the fragment header, reporting its offset.
#include <ombri/lsm_audit.h>
#include <ombri/skbuff.h>

namespace {

bool ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == 0 || nexthdr == 43 || nexthdr == 44 || nexthdr == 51 || nexthdr == 60 || nexthdr == 59;
}

} // namespace

extern "C" int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp)
{
	u8 nexthdr = *nexthdrp;
	*frag_offp = 0;
	while (ipv6_ext_hdr(nexthdr)) {
		if (nexthdr == 59)
			return -1;
		u8 hp[8];
		if (skb_copy_bits(skb, start, hp, 2))
			return -1;
		int hdrlen;
		if (nexthdr == 44) {
			__be16 fo;
			if (skb_copy_bits(skb, start + 2, &fo, sizeof(fo)))
				return -1;
			*frag_offp = fo;
			// Only the first fragment carries the next headers.
			if (((u16)((((u8 *)&fo)[0] << 8) | ((u8 *)&fo)[1])) & ~0x7)
				break;
			hdrlen = 8;
		} else if (nexthdr == 51) {
			hdrlen = (hp[1] + 2) << 2;
		} else {
			hdrlen = (hp[1] + 1) << 3;
		}
		nexthdr = hp[0];
		start += hdrlen;
	}
	*nexthdrp = nexthdr;
	return start;
}
