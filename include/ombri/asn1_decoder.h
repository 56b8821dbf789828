/* The BER decoder and the byte-code it runs. A grammar compiler turns each parser's ASN.1
 * grammar into a program of these instructions and a table of action callbacks; the
 * decoder walks the input once, without building a tree.
 *
 * An instruction is the opcode byte, then for matching opcodes other than the "any" forms
 * the tag to match, then the jump target (one byte) or the action index, where the opcode
 * has one. The END forms of "OF" loops carry the loop's start address before any action. */
#ifndef OMBRI_ASN1_DECODER_H
#define OMBRI_ASN1_DECODER_H

#include <ombri/types.h>

/* A negative return aborts decoding with that value. */
typedef int (*asn1_action_t)(void *context, size_t hdrlen, unsigned char tag, const void *value,
			     size_t vlen);

struct asn1_decoder {
	const unsigned char *machine;
	size_t machlen;
	const asn1_action_t *actions;
};

enum asn1_opcode {
	/* Opcode bits of the matching instructions */
	ASN1_OP_MATCH__SKIP = 0x01,
	ASN1_OP_MATCH__ACT = 0x02,
	ASN1_OP_MATCH__JUMP = 0x04,
	ASN1_OP_MATCH__ANY = 0x08,
	ASN1_OP_MATCH__COND = 0x10,

	ASN1_OP_MATCH = 0x00,
	ASN1_OP_MATCH_OR_SKIP = 0x01,
	ASN1_OP_MATCH_ACT = 0x02,
	ASN1_OP_MATCH_ACT_OR_SKIP = 0x03,
	ASN1_OP_MATCH_JUMP = 0x04,
	ASN1_OP_MATCH_JUMP_OR_SKIP = 0x05,
	ASN1_OP_MATCH_ANY = 0x08,
	ASN1_OP_MATCH_ANY_OR_SKIP = 0x09,
	ASN1_OP_MATCH_ANY_ACT = 0x0a,
	ASN1_OP_MATCH_ANY_ACT_OR_SKIP = 0x0b,
	/* Only if nothing matched yet in this CHOICE */
	ASN1_OP_COND_MATCH_OR_SKIP = 0x11,
	ASN1_OP_COND_MATCH_ACT_OR_SKIP = 0x13,
	ASN1_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,
	ASN1_OP_COND_MATCH_ANY = 0x18,
	ASN1_OP_COND_MATCH_ANY_OR_SKIP = 0x19,
	ASN1_OP_COND_MATCH_ANY_ACT = 0x1a,
	ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP = 0x1b,

	/* Everything before here reads a tag from the data */
	ASN1_OP__MATCHES_TAG = 0x1b,

	ASN1_OP_COND_FAIL = 0x1c,
	ASN1_OP_COMPLETE = 0x1d,
	ASN1_OP_ACT = 0x1e,
	ASN1_OP_MAYBE_ACT = 0x1f,

	/* Opcode bits of the END instructions */
	ASN1_OP_END__SET = 0x01,
	ASN1_OP_END__OF = 0x02,
	ASN1_OP_END__ACT = 0x04,

	ASN1_OP_END_SEQ = 0x20,
	ASN1_OP_END_SET = 0x21,
	ASN1_OP_END_SEQ_OF = 0x22,
	ASN1_OP_END_SET_OF = 0x23,
	ASN1_OP_END_SEQ_ACT = 0x24,
	ASN1_OP_END_SET_ACT = 0x25,
	ASN1_OP_END_SEQ_OF_ACT = 0x26,
	ASN1_OP_END_SET_OF_ACT = 0x27,
	ASN1_OP_RETURN = 0x28,

	ASN1_OP__NR
};

/* The largest input the decoder takes. */
#define ASN1_DECODER_MAX_DATA 65535

__BEGIN_DECLS
/* 0, -EMSGSIZE for more than ASN1_DECODER_MAX_DATA bytes, -EBADMSG for input the grammar
 * does not accept, or an action's negative result. */
int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context, const unsigned char *data,
		     size_t datalen);
__END_DECLS

#endif
