// Certificates, as a signed module or a key ring carries them, through the BER decoder with
// the certificate grammar, and every object identifier in them through the OID registry.
// The decoder may only accept or refuse (or pass on an action's refusal); every element an
// action sees lies inside the input, with its header just before it.
#include <cstring>

#include "fuzz_kernel.h"
#include "../../lib/tests/x509_grammar.h"

#include <ombri/asn1.h>
#include <ombri/asn1_decoder.h>
#include <ombri/errno.h>
#include <ombri/oid_registry.h>
#include <ombri/string.h>

using namespace x509_grammar;

namespace {

struct cert {
	const u8 *start, *end;
	enum OID last_oid;
	int names, extensions, times;
	bool refuse_extensions;
	bool have_serial, have_key, have_signature, have_tbs;
};

cert *of(void *c) { return (cert *)c; }

// The element [value - hdrlen, value + vlen) lies inside the input, and its header says
// what the action was told.
void check_element(void *c, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	const u8 *v = (const u8 *)value;
	const cert *ctx = of(c);
	FUZZ_CHECK(hdrlen >= 2 && hdrlen <= 4);
	FUZZ_CHECK(v - hdrlen >= ctx->start && v <= ctx->end && vlen <= (size_t)(ctx->end - v));
	const u8 *h = v - hdrlen;
	// A definite length in the header is the value's length.
	if (h[1] != 0x80 && hdrlen >= 2) {
		size_t len = h[1] & 0x80 ? 0 : h[1];
		if (h[1] & 0x80)
			for (size_t i = 0; i < (h[1] & 0x7fu); i++)
				len = len << 8 | h[2 + i];
		FUZZ_CHECK_MSG(len == vlen, "header says %zu, action got %zu", len, vlen);
	}
	if (tag)
		FUZZ_CHECK((h[0] & ~ASN1_CONS_BIT) == (tag & ~ASN1_CONS_BIT));
}

// The registry's names for an identifier: both printers agree, stay in their buffer and
// end it.
void check_oid(const void *v, size_t n, enum OID oid)
{
	char text[64], small[9];
	int len = sprint_oid(v, n, text, sizeof(text));
	FUZZ_CHECK(len == -EBADMSG || len == -ENOBUFS ||
		   (len >= 0 && (size_t)len < sizeof(text) && strlen(text) == (size_t)len));
	int slen = sprint_oid(v, n, small, sizeof(small));
	FUZZ_CHECK(memchr(small, 0, sizeof(small)));
	FUZZ_CHECK(slen == -EBADMSG || slen == -ENOBUFS || (slen == len && (size_t)slen < sizeof(small)));
	if (len >= 0 && (size_t)len < sizeof(small))
		FUZZ_CHECK(slen == len && strcmp(small, text) == 0);
	if (oid != OID__NR) {
		FUZZ_CHECK(len > 0);
		char known[64];
		FUZZ_CHECK(sprint_OID(oid, known, sizeof(known)) == len && strcmp(known, text) == 0);
		FUZZ_CHECK(look_up_OID(v, n) == oid);
	}
}

int act_oid(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	check_element(c, hdrlen, tag, v, n);
	FUZZ_CHECK(tag == ASN1_OID);
	of(c)->last_oid = look_up_OID(v, n);
	check_oid(v, n, of(c)->last_oid);
	return 0;
}
int act_element(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	check_element(c, hdrlen, tag, v, n);
	return 0;
}
// The actions that follow a jump or end a sequence see the element just closed (tag 0
// for some forms): the bounds still hold.
int act_after(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	const u8 *p = (const u8 *)v;
	FUZZ_CHECK(p >= of(c)->start && p <= of(c)->end && n <= (size_t)(of(c)->end - p));
	return 0;
}
int act_serial(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	check_element(c, hdrlen, tag, v, n);
	FUZZ_CHECK(tag == ASN1_INT);
	of(c)->have_serial = true;
	return 0;
}
int act_name_segment(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	check_element(c, hdrlen, tag, v, n);
	of(c)->names++;
	return 0;
}
int act_time(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	check_element(c, hdrlen, tag, v, n);
	FUZZ_CHECK(tag == ASN1_UNITIM || tag == ASN1_GENTIM);
	of(c)->times++;
	return 0;
}
int act_key(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	check_element(c, hdrlen, tag, v, n);
	FUZZ_CHECK(tag == ASN1_BTS);
	of(c)->have_key = true;
	return 0;
}
int act_extension(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	check_element(c, hdrlen, tag, v, n);
	FUZZ_CHECK(tag == ASN1_OTS);
	of(c)->extensions++;
	return of(c)->refuse_extensions && of(c)->last_oid == OID_basicConstraints ? -EKEYREJECTED : 0;
}
int act_tbs(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	check_element(c, hdrlen, tag, v, n);
	of(c)->have_tbs = true;
	return 0;
}
int act_signature(void *c, size_t hdrlen, unsigned char tag, const void *v, size_t n)
{
	check_element(c, hdrlen, tag, v, n);
	FUZZ_CHECK(tag == ASN1_BTS);
	of(c)->have_signature = true;
	return 0;
}

constexpr asn1_action_t actions[] = {
	act_oid, act_element, act_serial, act_after, act_after, act_after, act_name_segment,
	act_time, act_after, act_key, act_extension, act_tbs, act_after, act_signature,
};
static_assert(sizeof(actions) / sizeof(actions[0]) == ACT__NR);
const asn1_decoder decoder = {x509_machine, sizeof(x509_machine), actions};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_console();
	// The last byte of odd-sized inputs asks the grammar to refuse basic constraints.
	cert ctx{data, data + size, OID__NR, 0, 0, 0, size % 2 == 1, false, false, false, false};
	int ret = asn1_ber_decoder(&decoder, &ctx, data, size);
	if (size > ASN1_DECODER_MAX_DATA) {
		FUZZ_CHECK(ret == -EMSGSIZE);
		return 0;
	}
	FUZZ_CHECK_MSG(ret == 0 || ret == -EBADMSG || (ret == -EKEYREJECTED && ctx.refuse_extensions), "ret %d",
		       ret);
	if (ret == 0) {
		// Everything the grammar does not make optional was seen.
		FUZZ_CHECK(ctx.have_serial && ctx.have_key && ctx.have_signature && ctx.have_tbs);
		FUZZ_CHECK(ctx.times == 2);
	}
	// Any input is also a candidate identifier.
	check_oid(data, size, look_up_OID(data, size));
	return 0;
}
