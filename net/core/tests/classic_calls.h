// The routines translated classic programs call, for the test interpreter: each looked up
// by its call immediate and called with its own argument types.
#pragma once

#include <ombri/filter.h>
#include <ombri/skbuff.h>

namespace classic_test {

// False when the immediate names none of them.
inline bool call_routine(s32 imm, u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, u64 *ret)
{
	auto *skb = (const struct sk_buff *)(unsigned long)r1;
	auto *data = (const void *)(unsigned long)r2;
	if (imm == BPF_CALL_IMM(skb_abs_load_u8))
		*ret = skb_abs_load_u8(skb, data, (int)r3, (int)r4);
	else if (imm == BPF_CALL_IMM(skb_abs_load_u16))
		*ret = skb_abs_load_u16(skb, data, (int)r3, (int)r4);
	else if (imm == BPF_CALL_IMM(skb_abs_load_u32))
		*ret = skb_abs_load_u32(skb, data, (int)r3, (int)r4);
	else if (imm == BPF_CALL_IMM(skb_abs_load_u8_nocache))
		*ret = skb_abs_load_u8_nocache(skb, (int)r2);
	else if (imm == BPF_CALL_IMM(skb_abs_load_u16_nocache))
		*ret = skb_abs_load_u16_nocache(skb, (int)r2);
	else if (imm == BPF_CALL_IMM(skb_abs_load_u32_nocache))
		*ret = skb_abs_load_u32_nocache(skb, (int)r2);
	else if (imm == BPF_CALL_IMM(skb_anc_nlattr))
		*ret = skb_anc_nlattr(r1, r2, r3, r4, r5);
	else if (imm == BPF_CALL_IMM(skb_anc_nlattr_nest))
		*ret = skb_anc_nlattr_nest(r1, r2, r3, r4, r5);
	else if (imm == BPF_CALL_IMM(skb_anc_pay_offset))
		*ret = skb_anc_pay_offset(r1, r2, r3, r4, r5);
	else if (imm == BPF_CALL_IMM(anc_raw_cpu_id))
		*ret = anc_raw_cpu_id(r1, r2, r3, r4, r5);
	else if (imm == BPF_CALL_IMM(anc_user_rnd))
		*ret = anc_user_rnd(r1, r2, r3, r4, r5);
	else
		return false;
	return true;
}

} // namespace classic_test
