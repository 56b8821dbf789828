// The OID registry. The tables are built by the compiler from the dotted forms below: the
// contents octets of every identifier concatenated (oid_bytes), where each one starts
// (oid_offsets, one more entry marking the end) and an index sorted by a one-byte hash, then
// length, then the octets from the last to the first (oid_lookup), which is where encoded
// identifiers differ soonest.
#include <ombri/oid_registry.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/sprintf.h>

namespace {

struct oid_def {
	enum OID oid;
	const char *dotted;
};

constexpr oid_def oid_defs[] = {
	{ OID_id_dsa_with_sha1,         "1.2.840.10040.4.3" },
	{ OID_id_dsa,                   "1.2.840.10040.4.1" },
	{ OID_id_ecdsa_with_sha1,       "1.2.840.10045.4.1" },
	{ OID_id_ecPublicKey,           "1.2.840.10045.2.1" },
	{ OID_rsaEncryption,            "1.2.840.113549.1.1.1" },
	{ OID_md2WithRSAEncryption,     "1.2.840.113549.1.1.2" },
	{ OID_md3WithRSAEncryption,     "1.2.840.113549.1.1.3" },
	{ OID_md4WithRSAEncryption,     "1.2.840.113549.1.1.4" },
	{ OID_sha1WithRSAEncryption,    "1.2.840.113549.1.1.5" },
	{ OID_sha256WithRSAEncryption,  "1.2.840.113549.1.1.11" },
	{ OID_sha384WithRSAEncryption,  "1.2.840.113549.1.1.12" },
	{ OID_sha512WithRSAEncryption,  "1.2.840.113549.1.1.13" },
	{ OID_sha224WithRSAEncryption,  "1.2.840.113549.1.1.14" },
	{ OID_data,                     "1.2.840.113549.1.7.1" },
	{ OID_signed_data,              "1.2.840.113549.1.7.2" },
	{ OID_email_address,            "1.2.840.113549.1.9.1" },
	{ OID_contentType,              "1.2.840.113549.1.9.3" },
	{ OID_messageDigest,            "1.2.840.113549.1.9.4" },
	{ OID_signingTime,              "1.2.840.113549.1.9.5" },
	{ OID_smimeCapabilites,         "1.2.840.113549.1.9.15" },
	{ OID_smimeAuthenticatedAttrs,  "1.2.840.113549.1.9.16.2.11" },
	{ OID_md2,                      "1.2.840.113549.2.2" },
	{ OID_md4,                      "1.2.840.113549.2.4" },
	{ OID_md5,                      "1.2.840.113549.2.5" },
	{ OID_msIndirectData,           "1.3.6.1.4.1.311.2.1.4" },
	{ OID_msStatementType,          "1.3.6.1.4.1.311.2.1.11" },
	{ OID_msSpOpusInfo,             "1.3.6.1.4.1.311.2.1.12" },
	{ OID_msPeImageDataObjId,       "1.3.6.1.4.1.311.2.1.15" },
	{ OID_msIndividualSPKeyPurpose, "1.3.6.1.4.1.311.2.1.21" },
	{ OID_msOutlookExpress,         "1.3.6.1.4.1.311.16.4" },
	{ OID_certAuthInfoAccess,       "1.3.6.1.5.5.7.1.1" },
	{ OID_sha1,                     "1.3.14.3.2.26" },
	{ OID_sha256,                   "2.16.840.1.101.3.4.2.1" },
	{ OID_sha384,                   "2.16.840.1.101.3.4.2.2" },
	{ OID_sha512,                   "2.16.840.1.101.3.4.2.3" },
	{ OID_sha224,                   "2.16.840.1.101.3.4.2.4" },
	{ OID_commonName,               "2.5.4.3" },
	{ OID_surname,                  "2.5.4.4" },
	{ OID_countryName,              "2.5.4.6" },
	{ OID_locality,                 "2.5.4.7" },
	{ OID_stateOrProvinceName,      "2.5.4.8" },
	{ OID_organizationName,         "2.5.4.10" },
	{ OID_organizationUnitName,     "2.5.4.11" },
	{ OID_title,                    "2.5.4.12" },
	{ OID_description,              "2.5.4.13" },
	{ OID_name,                     "2.5.4.41" },
	{ OID_givenName,                "2.5.4.42" },
	{ OID_initials,                 "2.5.4.43" },
	{ OID_generationalQualifier,    "2.5.4.44" },
	{ OID_subjectKeyIdentifier,     "2.5.29.14" },
	{ OID_keyUsage,                 "2.5.29.15" },
	{ OID_subjectAltName,           "2.5.29.17" },
	{ OID_issuerAltName,            "2.5.29.18" },
	{ OID_basicConstraints,         "2.5.29.19" },
	{ OID_crlDistributionPoints,    "2.5.29.31" },
	{ OID_certPolicies,             "2.5.29.32" },
	{ OID_authorityKeyIdentifier,   "2.5.29.35" },
	{ OID_extKeyUsage,              "2.5.29.37" },
	{ OID_gostCPSignA,              "1.2.643.2.2.35.1" },
	{ OID_gostCPSignB,              "1.2.643.2.2.35.2" },
	{ OID_gostCPSignC,              "1.2.643.2.2.35.3" },
	{ OID_gost2012PKey256,          "1.2.643.7.1.1.1.1" },
	{ OID_gost2012PKey512,          "1.2.643.7.1.1.1.2" },
	{ OID_gost2012Digest256,        "1.2.643.7.1.1.2.2" },
	{ OID_gost2012Digest512,        "1.2.643.7.1.1.2.3" },
	{ OID_gost2012Signature256,     "1.2.643.7.1.1.3.2" },
	{ OID_gost2012Signature512,     "1.2.643.7.1.1.3.3" },
	{ OID_gostTC26Sign256A,         "1.2.643.7.1.2.1.1.1" },
	{ OID_gostTC26Sign256B,         "1.2.643.7.1.2.1.1.2" },
	{ OID_gostTC26Sign256C,         "1.2.643.7.1.2.1.1.3" },
	{ OID_gostTC26Sign256D,         "1.2.643.7.1.2.1.1.4" },
	{ OID_gostTC26Sign512A,         "1.2.643.7.1.2.1.2.1" },
	{ OID_gostTC26Sign512B,         "1.2.643.7.1.2.1.2.2" },
	{ OID_gostTC26Sign512C,         "1.2.643.7.1.2.1.2.3" },
};
static_assert(ARRAY_SIZE(oid_defs) == OID__NR, "one identifier per enumerator");

// Position i must hold enumerator i because the builder stores i itself as the identifier; with
// two rows swapped, lookups would return the wrong enumerator.
consteval bool defs_in_enum_order()
{
	for (size_t i = 0; i < ARRAY_SIZE(oid_defs); i++)
		if (oid_defs[i].oid != (enum OID)i)
			return false;
	return true;
}
static_assert(defs_in_enum_order(), "the table is indexed by enumerator");

// Calls out(octet) for each contents octet of the dotted identifier: the first two
// components share one value (40 x + y), every value is base 128, high bit = more follow.
template <typename Out> constexpr void encode(const char *s, Out out)
{
	// 1.2.840 becomes 2a 86 48: 1 x 40 + 2 = 42 is 0x2a, and 840 = 6 x 128 + 72 gives 0x86, 0x48.
	// The string must hold only digits and dots, as the loop steps over nothing else.
	unsigned long comp[2] = {};
	int ncomp = 0;
	while (*s) {
		unsigned long v = 0;
		for (; *s >= '0' && *s <= '9'; s++)
			v = v * 10 + (unsigned long)(*s - '0');
		if (*s == '.')
			s++;
		if (ncomp < 2) {
			comp[ncomp++] = v;
			if (ncomp < 2)
				continue;
			v = comp[0] * 40 + comp[1];
		}
		// Finds the fewest 7-bit groups that hold v, at least one so that 0 still gives an octet.
		// The limit of 10 keeps the shift at 63 or less.
		int groups = 1;
		while (groups < 10 && (v >> (7 * groups)))
			groups++;
		for (int g = groups - 1; g >= 0; g--)
			out((unsigned char)(((v >> (7 * g)) & 0x7f) | (g ? 0x80 : 0)));
	}
}

constexpr size_t encoded_size(const char *s)
{
	size_t n = 0;
	encode(s, [&n](unsigned char) { n++; });
	return n;
}

// The byte array's size has to be known before it can be filled, so the encoder runs over the
// table twice: here to count, and in build_oid_tables to write.
constexpr size_t oid_bytes_size = [] {
	size_t n = 0;
	for (const auto &d : oid_defs)
		n += encoded_size(d.dotted);
	return n;
}();
// Adding or removing an identifier alters this total, so the number has to be updated along with
// the table.
static_assert(oid_bytes_size == 513, "the registry's contents octets");

// The builder and the lookup share this function, so a change to it reorders the index to match at
// build time. look_up_OID turns empty input away before calling it, as n - 1 would wrap.
constexpr u8 oid_hash(const u8 *octets, size_t n)
{
	u32 h = (u32)n - 1;
	for (size_t i = 0; i < n; i++)
		h += 33u * octets[i];
	h ^= h >> 8;
	h ^= h >> 16;
	h ^= h >> 24;
	return (u8)h;
}

struct oid_search_entry {
	u8 hash;
	// One octet is enough for the 74 identifiers; values above 255 would not fit.
	u8 oid; // enum OID
};

// Order of the index: hash, then length, then octets compared from the last one back.
// Negative, zero or positive like memcmp.
constexpr int oid_order(u8 hash_a, const u8 *a, size_t alen, u8 hash_b, const u8 *b, size_t blen)
{
	if (hash_a != hash_b)
		return hash_a < hash_b ? -1 : 1;
	if (alen != blen)
		return alen < blen ? -1 : 1;
	for (size_t i = alen; i-- > 0;)
		if (a[i] != b[i])
			return a[i] < b[i] ? -1 : 1;
	return 0;
}

struct oid_tables {
	u8 bytes[oid_bytes_size];
	// The extra entry lets the length of identifier i be offsets[i + 1] - offsets[i], the last one
	// included.
	u16 offsets[OID__NR + 1];
	oid_search_entry lookup[OID__NR];
};

consteval oid_tables build_oid_tables()
{
	oid_tables t{};
	size_t pos = 0;
	for (size_t i = 0; i < OID__NR; i++) {
		t.offsets[i] = (u16)pos;
		encode(oid_defs[i].dotted, [&](unsigned char c) { t.bytes[pos++] = c; });
	}
	// Must be set before the sort, which takes the last identifier's length from it.
	t.offsets[OID__NR] = (u16)pos;

	auto key = [&t](size_t oid, u8 &hash, const u8 *&p, size_t &n) {
		p = t.bytes + t.offsets[oid];
		n = (size_t)(t.offsets[oid + 1] - t.offsets[oid]);
		hash = oid_hash(p, n);
	};
	// Insertion sort: 74 entries, once, in the compiler.
	for (size_t i = 0; i < OID__NR; i++) {
		u8 hi;
		const u8 *pi;
		size_t ni;
		key(i, hi, pi, ni);
		size_t j = i;
		// lookup[0..i-1] is already sorted; larger entries move up one place until the slot for i
		// is found.
		while (j > 0) {
			u8 hj;
			const u8 *pj;
			size_t nj;
			key(t.lookup[j - 1].oid, hj, pj, nj);
			if (oid_order(hj, pj, nj, hi, pi, ni) <= 0)
				break;
			t.lookup[j] = t.lookup[j - 1];
			j--;
		}
		t.lookup[j] = { hi, (u8)i };
	}
	return t;
}

constexpr oid_tables oid_registry = build_oid_tables();
constexpr const auto &oid_bytes = oid_registry.bytes;
constexpr const auto &oid_offsets = oid_registry.offsets;
constexpr const auto &oid_lookup = oid_registry.lookup;

// Besides checking the sort, the strict comparison fails on two entries with the same octets,
// which would compare as 0 and leave a lookup able to return only one of them.
consteval bool lookup_is_strictly_ordered()
{
	for (size_t i = 1; i < OID__NR; i++) {
		unsigned a = oid_lookup[i - 1].oid, b = oid_lookup[i].oid;
		const u8 *pa = oid_bytes + oid_offsets[a], *pb = oid_bytes + oid_offsets[b];
		size_t na = oid_offsets[a + 1] - oid_offsets[a], nb = oid_offsets[b + 1] - oid_offsets[b];
		if (oid_order(oid_lookup[i - 1].hash, pa, na, oid_lookup[i].hash, pb, nb) >= 0)
			return false;
	}
	return true;
}
static_assert(lookup_is_strictly_ordered(), "no identifier twice");

} // namespace

// Takes the contents octets alone, without tag and length. Returns OID__NR for an unknown or empty
// identifier, so callers must test for that before using the result as an index.
enum OID look_up_OID(const void *data, size_t datasize)
{
	const u8 *octets = (const u8 *)data;
	if (!datasize)
		return OID__NR;
	u8 hash = oid_hash(octets, datasize);

	size_t lo = 0, hi = OID__NR;
	// A match, if there is one, lies in [lo, hi). With 74 entries the first probe is 37, and each
	// step at least halves the range, so seven probes are the most needed.
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		unsigned oid = oid_lookup[mid].oid;
		size_t start = oid_offsets[oid], len = oid_offsets[oid + 1] - start;
		int c = oid_order(hash, octets, datasize, oid_lookup[mid].hash, oid_bytes + start, len);
		if (!c)
			return (enum OID)oid;
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return OID__NR;
}

// Writes the dotted form and returns its length without the NUL. -ENOBUFS means it did not fit,
// and -EBADMSG means there were no octets or the last value was cut off in the middle.
int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize)
{
	const u8 *v = (const u8 *)data, *end = v + datasize;
	// Captures by reference, so the marker goes where writing has got to: 2a 86 gives "1.2(bad)".
	auto bad = [&] {
		snprintf(buffer, bufsize, "(bad)");
		return -EBADMSG;
	};

	if (v >= end)
		return bad();
	unsigned n = *v++;
	int count = snprintf(buffer, bufsize, "%u.%u", n / 40, n % 40);
	// snprintf returns the length it wanted, so a count equal to bufsize already means the last
	// character was lost. Past this test at least 1 byte of bufsize remains.
	if ((size_t)count >= bufsize)
		return -ENOBUFS;
	int ret = count;
	buffer += count;
	bufsize -= (size_t)count;

	while (v < end) {
		unsigned long num = *v & 0x7f;
		// The post-increment moves past each octet as its continuation bit is tested, and the
		// check inside runs before the next octet is read. 86 48 gives 6 x 128 + 72 = 840.
		while (*v++ & 0x80) {
			if (v >= end)
				return bad();
			num = (num << 7) | (*v & 0x7f);
		}
		count = snprintf(buffer, bufsize, ".%lu", num);
		if ((size_t)count >= bufsize)
			return -ENOBUFS;
		ret += count;
		buffer += count;
		bufsize -= (size_t)count;
	}
	return ret;
}

int sprint_OID(enum OID oid, char *buffer, size_t bufsize)
{
	// OID__NR, the not-found result of look_up_OID, must not be passed in.
	BUG_ON((unsigned)oid >= OID__NR);
	size_t start = oid_offsets[oid], len = oid_offsets[oid + 1] - start;
	int ret = sprint_oid(oid_bytes + start, len, buffer, bufsize);
	// The encoder wrote these octets, so they cannot be malformed; too small a buffer still
	// returns -ENOBUFS to the caller.
	BUG_ON(ret == -EBADMSG);
	return ret;
}
