// The BER decoder: runs a compiled grammar over the input, matching one element per
// matching instruction, keeping the open constructed values and the sub-program return
// addresses on two small stacks, and handing element values to the grammar's actions.
//
// Input comes from outside (certificates, keys, signatures): every length is checked
// against what remains before it is used, and the program itself is checked to stay inside
// its own bounds.
#include <ombri/asn1_decoder.h>
#include <ombri/asn1.h>
#include <ombri/errno.h>
#include <ombri/printk.h>

namespace {

constexpr unsigned NR_CONS_STACK = 10;
constexpr unsigned NR_JUMP_STACK = 10;

// Instruction lengths; 0 marks a reserved opcode.
constexpr unsigned char op_length(unsigned op)
{
	switch (op) {
	case ASN1_OP_MATCH:
	case ASN1_OP_MATCH_OR_SKIP:
	case ASN1_OP_COND_MATCH_OR_SKIP:
		return 2;
	case ASN1_OP_MATCH_ACT:
	case ASN1_OP_MATCH_ACT_OR_SKIP:
	case ASN1_OP_COND_MATCH_ACT_OR_SKIP:
	case ASN1_OP_MATCH_JUMP:
	case ASN1_OP_MATCH_JUMP_OR_SKIP:
	case ASN1_OP_COND_MATCH_JUMP_OR_SKIP:
		return 3;
	case ASN1_OP_MATCH_ANY:
	case ASN1_OP_MATCH_ANY_OR_SKIP:
	case ASN1_OP_COND_MATCH_ANY:
	case ASN1_OP_COND_MATCH_ANY_OR_SKIP:
		return 1;
	case ASN1_OP_MATCH_ANY_ACT:
	case ASN1_OP_MATCH_ANY_ACT_OR_SKIP:
	case ASN1_OP_COND_MATCH_ANY_ACT:
	case ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP:
		return 2;
	case ASN1_OP_COND_FAIL:
	case ASN1_OP_COMPLETE:
		return 1;
	case ASN1_OP_ACT:
	case ASN1_OP_MAYBE_ACT:
		return 2;
	case ASN1_OP_END_SEQ:
	case ASN1_OP_END_SET:
		return 1;
	case ASN1_OP_END_SEQ_OF:
	case ASN1_OP_END_SET_OF:
	case ASN1_OP_END_SEQ_ACT:
	case ASN1_OP_END_SET_ACT:
		return 2;
	case ASN1_OP_END_SEQ_OF_ACT:
	case ASN1_OP_END_SET_OF_ACT:
		return 3;
	case ASN1_OP_RETURN:
		return 1;
	default:
		return 0;
	}
}

constexpr auto op_lengths = [] {
	struct {
		unsigned char len[256];
	} t{};
	for (unsigned op = 0; op < 256; op++)
		t.len[op] = op_length(op);
	return t;
}();

enum : unsigned {
	FLAG_INDEFINITE_LENGTH = 0x01,
	FLAG_MATCHED = 0x02,
	FLAG_LAST_MATCHED = 0x04, // the element or sub-program of the last instruction matched
	FLAG_CONS = 0x20, // the operand tag is constructed (same bit as in the tag)
};

int decode_error(const char *what, size_t dp, size_t pc)
{
	pr_debug("ASN.1 decoder error: %s at dp=%zu pc=%zu\n", what, dp, pc);
	return -EBADMSG;
}

// Reads the length octets at *dp (one or, in long form, at most two more), checking that
// they and the value fit below datalen. *indefinite is set for the 0x80 form.
int read_length(const unsigned char *data, size_t datalen, size_t *dp, size_t *len,
		size_t *hdr, bool *indefinite)
{
	size_t p = *dp;
	if (p >= datalen)
		return -EBADMSG;
	size_t l = data[p++];
	*indefinite = false;
	if (l == ASN1_INDEFINITE_LENGTH) {
		*indefinite = true;
		// Room for at least the end-of-contents octets.
		if (datalen - p < 2)
			return -EBADMSG;
	} else if (l > 0x7f) {
		size_t n = l - 0x80;
		if (n > 2 || n > datalen - p)
			return -EBADMSG;
		*hdr += n;
		for (l = 0; n > 0; n--)
			l = (l << 8) | data[p++];
		if (l > datalen - p)
			return -EBADMSG;
	} else if (l > datalen - p) {
		return -EBADMSG;
	}
	*dp = p;
	*len = l;
	return 0;
}

// The contents of an indefinite-length value starting at *dp: walks the nested elements to
// the end-of-contents octets that close it. On success *len is the contents' length and *dp
// points past its end-of-contents octets.
int find_indefinite_length(const unsigned char *data, size_t datalen, size_t *dp, size_t *len)
{
	size_t p = *dp;
	unsigned long level = 1;
	for (;;) {
		if (datalen - p < 2)
			return -EBADMSG;
		if (data[p] == 0 && data[p + 1] == 0) {
			p += 2;
			if (--level == 0) {
				*len = p - 2 - *dp;
				*dp = p;
				return 0;
			}
			continue;
		}
		unsigned char tag = data[p++];
		if ((tag & 0x1f) == ASN1_LONG_TAG)
			return -EBADMSG;
		size_t l, hdr = 2;
		bool indefinite;
		if (read_length(data, datalen, &p, &l, &hdr, &indefinite))
			return -EBADMSG;
		if (indefinite) {
			if (!(tag & ASN1_CONS_BIT))
				return -EBADMSG;
			level++;
		} else {
			p += l;
		}
	}
}

} // namespace

int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context, const unsigned char *data,
		     size_t datalen)
{
	const unsigned char *machine = decoder->machine;
	const asn1_action_t *actions = decoder->actions;
	size_t machlen = decoder->machlen;
	size_t pc = 0, dp = 0, tdp = 0, len = 0, hdr = 0;
	unsigned char tag = 0;
	unsigned flags = 0;
	int ret;

	size_t cons_dp_stack[NR_CONS_STACK];
	size_t cons_datalen_stack[NR_CONS_STACK]; // 0: the value has indefinite length
	unsigned char cons_hdrlen_stack[NR_CONS_STACK];
	unsigned csp = 0;
	size_t jump_stack[NR_JUMP_STACK];
	unsigned jsp = 0;

	if (datalen > ASN1_DECODER_MAX_DATA)
		return -EMSGSIZE;

	for (;;) {
		if (pc >= machlen)
			return decode_error("machine overrun", dp, pc);
		unsigned op = machine[pc];
		unsigned oplen = op_lengths.len[op];
		if (!oplen) {
			pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
			return -EBADMSG;
		}
		if (oplen > machlen - pc)
			return decode_error("machine overrun", dp, pc);

		if (op <= ASN1_OP__MATCHES_TAG) {
			// Not tried: a later alternative of a CHOICE that has matched, or an
			// optional element when the enclosing value has no more data.
			if (((op & ASN1_OP_MATCH__COND) && (flags & FLAG_MATCHED)) ||
			    ((op & ASN1_OP_MATCH__SKIP) && dp == datalen)) {
				flags &= ~FLAG_LAST_MATCHED;
				pc += oplen;
				continue;
			}

			flags = 0;
			hdr = 2;
			if (datalen - dp < 2)
				return decode_error("data overrun", dp, pc);
			tag = data[dp++];
			if ((tag & 0x1f) == ASN1_LONG_TAG)
				return decode_error("long tag not supported", dp, pc);

			if (!(op & ASN1_OP_MATCH__ANY)) {
				unsigned char optag = machine[pc + 1];
				flags |= optag & FLAG_CONS;
				// A constructed operand accepts the primitive encoding too.
				unsigned char diff = (optag ^ tag) & ~(optag & ASN1_CONS_BIT);
				if (diff) {
					dp--;
					if (op & ASN1_OP_MATCH__SKIP) {
						pc += oplen;
						continue;
					}
					return decode_error("unexpected tag", dp, pc);
				}
			}
			flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;

			bool indefinite;
			if (read_length(data, datalen, &dp, &len, &hdr, &indefinite))
				return decode_error("bad length", dp, pc);
			if (indefinite) {
				if (!(tag & ASN1_CONS_BIT))
					return decode_error("indefinite length on a primitive", dp, pc);
				flags |= FLAG_INDEFINITE_LENGTH;
			}

			if (flags & FLAG_CONS) {
				if (csp >= NR_CONS_STACK)
					return decode_error("constructed-value stack overflow", dp, pc);
				cons_dp_stack[csp] = dp;
				cons_hdrlen_stack[csp] = (unsigned char)hdr;
				if (!indefinite) {
					cons_datalen_stack[csp] = datalen;
					datalen = dp + len;
				} else {
					cons_datalen_stack[csp] = 0;
				}
				csp++;
			}
			// An indefinite value handed to an action or skipped over is measured now,
			// so that actions see its real length.
			if (indefinite && (!(flags & FLAG_CONS) || (op & ASN1_OP_MATCH__ACT))) {
				size_t end = dp;
				if (find_indefinite_length(data, datalen, &end, &len))
					return decode_error("bad indefinite length", dp, pc);
			}
			tdp = dp;
		}

		switch (op) {
		case ASN1_OP_MATCH_ANY_ACT:
		case ASN1_OP_MATCH_ANY_ACT_OR_SKIP:
		case ASN1_OP_COND_MATCH_ANY_ACT:
		case ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP:
		case ASN1_OP_MATCH_ACT:
		case ASN1_OP_MATCH_ACT_OR_SKIP:
		case ASN1_OP_COND_MATCH_ACT_OR_SKIP: {
			unsigned char act = machine[pc + ((op & ASN1_OP_MATCH__ANY) ? 1 : 2)];
			ret = actions[act](context, hdr, tag, data + dp, len);
			if (ret < 0)
				return ret;
		}
			[[fallthrough]];
		case ASN1_OP_MATCH:
		case ASN1_OP_MATCH_OR_SKIP:
		case ASN1_OP_COND_MATCH_OR_SKIP:
		case ASN1_OP_MATCH_ANY:
		case ASN1_OP_MATCH_ANY_OR_SKIP:
		case ASN1_OP_COND_MATCH_ANY:
		case ASN1_OP_COND_MATCH_ANY_OR_SKIP:
			// A constructed value stays open for the instructions inside it.
			if (!(flags & FLAG_CONS)) {
				if (flags & FLAG_INDEFINITE_LENGTH)
					dp += len + 2;
				else
					dp += len;
			}
			pc += oplen;
			continue;

		case ASN1_OP_MATCH_JUMP:
		case ASN1_OP_MATCH_JUMP_OR_SKIP:
		case ASN1_OP_COND_MATCH_JUMP_OR_SKIP:
			if (jsp == NR_JUMP_STACK)
				return decode_error("jump stack overflow", dp, pc);
			jump_stack[jsp++] = pc + oplen;
			pc = machine[pc + 2];
			continue;

		case ASN1_OP_COND_FAIL:
			if (!(flags & FLAG_MATCHED))
				return decode_error("no alternative matched", dp, pc);
			pc += oplen;
			continue;

		case ASN1_OP_COMPLETE:
			if (jsp != 0 || csp != 0) {
				pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n",
				       jsp, csp);
				return -EBADMSG;
			}
			return 0;

		case ASN1_OP_END_SET:
		case ASN1_OP_END_SET_ACT:
		case ASN1_OP_END_SET_OF:
		case ASN1_OP_END_SET_OF_ACT:
		case ASN1_OP_END_SEQ:
		case ASN1_OP_END_SEQ_OF:
		case ASN1_OP_END_SEQ_ACT:
		case ASN1_OP_END_SEQ_OF_ACT: {
			if ((op & ASN1_OP_END__SET) && !(flags & FLAG_MATCHED))
				return decode_error("no element of the set matched", dp, pc);
			if (csp == 0)
				return decode_error("constructed-value stack underflow", dp, pc);
			csp--;
			tdp = cons_dp_stack[csp];
			hdr = cons_hdrlen_stack[csp];
			size_t end = datalen;
			size_t outer = cons_datalen_stack[csp];
			if (outer == 0) {
				// Indefinite: the end-of-contents octets close it, anything else is
				// the next element of an OF loop.
				if (end - dp < 2)
					return decode_error("data overrun", dp, pc);
				if (data[dp] != 0) {
					if (op & ASN1_OP_END__OF) {
						csp++;
						pc = machine[pc + 1];
						continue;
					}
					return decode_error("missing end-of-contents", dp, pc);
				}
				if (data[dp + 1] != 0)
					return decode_error("invalid end-of-contents", dp, pc);
				len = dp - tdp;
				dp += 2;
			} else {
				if (dp < end && (op & ASN1_OP_END__OF)) {
					csp++;
					pc = machine[pc + 1];
					continue;
				}
				if (dp != end)
					return decode_error("constructed length mismatch", dp, pc);
				len = end - tdp;
				datalen = outer;
			}
			if (op & ASN1_OP_END__ACT) {
				unsigned char act = machine[pc + ((op & ASN1_OP_END__OF) ? 2 : 1)];
				ret = actions[act](context, hdr, 0, data + tdp, len);
				if (ret < 0)
					return ret;
			}
			pc += oplen;
			continue;
		}

		case ASN1_OP_MAYBE_ACT:
			if (!(flags & FLAG_LAST_MATCHED)) {
				pc += oplen;
				continue;
			}
			[[fallthrough]];
		case ASN1_OP_ACT:
			ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
			if (ret < 0)
				return ret;
			pc += oplen;
			continue;

		case ASN1_OP_RETURN:
			if (jsp == 0)
				return decode_error("jump stack underflow", dp, pc);
			pc = jump_stack[--jsp];
			flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
			continue;
		}
		return decode_error("unhandled opcode", dp, pc);
	}
}
