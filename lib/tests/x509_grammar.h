// A certificate grammar for the BER decoder, written the way the grammar compiler emits one:
// the program and the numbering of its actions. Users supply the action table, in the
// order of the ACT_ numbers.
#ifndef LIB_TESTS_X509_GRAMMAR_H
#define LIB_TESTS_X509_GRAMMAR_H

#include <ombri/asn1_decoder.h>

namespace x509_grammar {

enum {
	ACT_oid, ACT_version, ACT_serial, ACT_tbs_sig_algo, ACT_issuer, ACT_subject,
	ACT_name_segment, ACT_time, ACT_key_algo, ACT_key, ACT_extension, ACT_tbs, ACT_sig_algo,
	ACT_signature,
};
constexpr int ACT__NR = ACT_signature + 1;

/*
 * Certificate ::= SEQUENCE {
 *	tbsCertificate		TBSCertificate ({ note_tbs }),
 *	signatureAlgorithm	AlgorithmIdentifier ({ note_sig_algo }),
 *	signature		BIT STRING ({ note_signature })
 * }
 * TBSCertificate ::= SEQUENCE {
 *	version			[0] EXPLICIT INTEGER ({ note_version }) OPTIONAL,
 *	serialNumber		INTEGER ({ note_serial }),
 *	signature		AlgorithmIdentifier ({ note_tbs_sig_algo }),
 *	issuer			Name ({ note_issuer }),
 *	validity		SEQUENCE { notBefore Time, notAfter Time },
 *	subject			Name ({ note_subject }),
 *	subjectPublicKeyInfo	SEQUENCE {
 *		algorithm	AlgorithmIdentifier ({ note_key_algo }),
 *		subjectPublicKey BIT STRING ({ note_key }) },
 *	issuerUniqueID		[1] IMPLICIT BIT STRING OPTIONAL,
 *	subjectUniqueID		[2] IMPLICIT BIT STRING OPTIONAL,
 *	extensions		[3] EXPLICIT SEQUENCE OF Extension OPTIONAL
 * }
 * Time ::= CHOICE { UTCTime ({ note_time }), GeneralizedTime ({ note_time }) }
 * AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER ({ note_oid }), parameters ANY OPTIONAL }
 * Name ::= SEQUENCE OF SET OF SEQUENCE {
 *	attributeType OBJECT IDENTIFIER ({ note_oid }), attributeValue ANY ({ note_name_segment }) }
 * Extension ::= SEQUENCE {
 *	extnID OBJECT IDENTIFIER ({ note_oid }), critical BOOLEAN OPTIONAL,
 *	extnValue OCTET STRING ({ note_extension }) }
 */
enum {
	L_version = 72,
	L_algid = 77,
	L_name = 83,
	L_rdn = 89,
	L_ava = 95,
	L_extensions = 102,
	L_extensions_loop = 104,
	L_extension = 111,
};
constexpr unsigned char x509_machine[] = {
	/*   0 */ ASN1_OP_MATCH, 0x30, // Certificate
	/*   2 */ ASN1_OP_MATCH, 0x30, // TBSCertificate
	/*   4 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa0, L_version,
	/*   7 */ ASN1_OP_MATCH_ACT, 0x02, ACT_serial,
	/*  10 */ ASN1_OP_MATCH_JUMP, 0x30, L_algid,
	/*  13 */ ASN1_OP_ACT, ACT_tbs_sig_algo,
	/*  15 */ ASN1_OP_MATCH_JUMP, 0x30, L_name,
	/*  18 */ ASN1_OP_ACT, ACT_issuer,
	/*  20 */ ASN1_OP_MATCH, 0x30, // validity
	/*  22 */ ASN1_OP_MATCH_ACT_OR_SKIP, 0x17, ACT_time,
	/*  25 */ ASN1_OP_COND_MATCH_ACT_OR_SKIP, 0x18, ACT_time,
	/*  28 */ ASN1_OP_COND_FAIL,
	/*  29 */ ASN1_OP_MATCH_ACT_OR_SKIP, 0x17, ACT_time,
	/*  32 */ ASN1_OP_COND_MATCH_ACT_OR_SKIP, 0x18, ACT_time,
	/*  35 */ ASN1_OP_COND_FAIL,
	/*  36 */ ASN1_OP_END_SEQ,
	/*  37 */ ASN1_OP_MATCH_JUMP, 0x30, L_name,
	/*  40 */ ASN1_OP_ACT, ACT_subject,
	/*  42 */ ASN1_OP_MATCH, 0x30, // subjectPublicKeyInfo
	/*  44 */ ASN1_OP_MATCH_JUMP, 0x30, L_algid,
	/*  47 */ ASN1_OP_ACT, ACT_key_algo,
	/*  49 */ ASN1_OP_MATCH_ACT, 0x03, ACT_key,
	/*  52 */ ASN1_OP_END_SEQ,
	/*  53 */ ASN1_OP_MATCH_OR_SKIP, 0x81,
	/*  55 */ ASN1_OP_MATCH_OR_SKIP, 0x82,
	/*  57 */ ASN1_OP_MATCH_JUMP_OR_SKIP, 0xa3, L_extensions,
	/*  60 */ ASN1_OP_END_SEQ_ACT, ACT_tbs,
	/*  62 */ ASN1_OP_MATCH_JUMP, 0x30, L_algid,
	/*  65 */ ASN1_OP_ACT, ACT_sig_algo,
	/*  67 */ ASN1_OP_MATCH_ACT, 0x03, ACT_signature,
	/*  70 */ ASN1_OP_END_SEQ,
	/*  71 */ ASN1_OP_COMPLETE,
	/*  72 */ ASN1_OP_MATCH_ACT, 0x02, ACT_version, // L_version
	/*  75 */ ASN1_OP_END_SEQ,
	/*  76 */ ASN1_OP_RETURN,
	/*  77 */ ASN1_OP_MATCH_ACT, 0x06, ACT_oid, // L_algid
	/*  80 */ ASN1_OP_MATCH_ANY_OR_SKIP,
	/*  81 */ ASN1_OP_END_SEQ,
	/*  82 */ ASN1_OP_RETURN,
	/*  83 */ ASN1_OP_MATCH_JUMP, 0x31, L_rdn, // L_name
	/*  86 */ ASN1_OP_END_SEQ_OF, L_name,
	/*  88 */ ASN1_OP_RETURN,
	/*  89 */ ASN1_OP_MATCH_JUMP, 0x30, L_ava, // L_rdn
	/*  92 */ ASN1_OP_END_SET_OF, L_rdn,
	/*  94 */ ASN1_OP_RETURN,
	/*  95 */ ASN1_OP_MATCH_ACT, 0x06, ACT_oid, // L_ava
	/*  98 */ ASN1_OP_MATCH_ANY_ACT, ACT_name_segment,
	/* 100 */ ASN1_OP_END_SEQ,
	/* 101 */ ASN1_OP_RETURN,
	/* 102 */ ASN1_OP_MATCH, 0x30, // L_extensions
	/* 104 */ ASN1_OP_MATCH_JUMP, 0x30, L_extension, // L_extensions_loop
	/* 107 */ ASN1_OP_END_SEQ_OF, L_extensions_loop,
	/* 109 */ ASN1_OP_END_SEQ,
	/* 110 */ ASN1_OP_RETURN,
	/* 111 */ ASN1_OP_MATCH_ACT, 0x06, ACT_oid, // L_extension
	/* 114 */ ASN1_OP_MATCH_OR_SKIP, 0x01,
	/* 116 */ ASN1_OP_MATCH_ACT, 0x04, ACT_extension,
	/* 119 */ ASN1_OP_END_SEQ,
	/* 120 */ ASN1_OP_RETURN,
};
static_assert(sizeof(x509_machine) == 121);
static_assert(x509_machine[L_version] == ASN1_OP_MATCH_ACT && x509_machine[L_version + 2] == ACT_version);
static_assert(x509_machine[L_algid + 2] == ACT_oid && x509_machine[L_algid + 3] == ASN1_OP_MATCH_ANY_OR_SKIP);
static_assert(x509_machine[L_name + 1] == 0x31 && x509_machine[L_rdn + 2] == L_ava);
static_assert(x509_machine[L_ava + 3] == ASN1_OP_MATCH_ANY_ACT);
static_assert(x509_machine[L_extensions_loop + 2] == L_extension && x509_machine[L_extension + 4] == 0x01);

} // namespace x509_grammar

#endif
