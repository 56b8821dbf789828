// An Ethernet header and the IPv4 header behind it, each read after a bounds check.
#include "corpus.h"

SEC("prog") int classify(struct test_ctx *ctx)
{
	u8 *data = (u8 *)(unsigned long)ctx->data;
	u8 *end = (u8 *)(unsigned long)ctx->data_end;
	if (data + 14 > end)
		return 0;
	u16 proto = (u16)(data[12] << 8 | data[13]);
	if (proto != 0x0800)
		return 1;
	u8 *ip = data + 14;
#ifndef BREAK_PACKET_CHECK
	if (ip + 20 > end)
		return 0;
#endif
	u8 ihl = ip[0] & 0xf;
	u8 protocol = ip[9];
	return ihl == 5 && protocol == 6 ? 2 : 3;
}
