// Netlink attribute streams as a peer sends them, parsed and validated against a policy
// with every attribute kind, range checks, a validation function, nests and nested
// arrays. The first byte chooses the strictness and the entry point; the rest is the
// stream. After a successful parse every attribute the table holds must keep the promise
// its policy entry makes, and the copy helpers must stay inside it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/netlink.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

enum {
	A_UNSPEC, A_U8, A_U16, A_U32, A_U64, A_STRING, A_FLAG, A_MSECS, A_NESTED, A_NESTED_ARRAY,
	A_NUL_STRING, A_BINARY, A_S8, A_S16, A_S32, A_S64, A_BITFIELD32, A_REJECT, A_EXACT_LEN,
	A_EXACT_LEN_WARN, A_MIN_LEN, A_RANGE_U8, A_MIN_S16, A_MAX_U32, A_RANGE_S64, A_RANGE_U64,
	A_FUNCTION, A_STRING_ANY, A_NUL_STRING_ANY, A_BINARY_ANY, A_UNSPEC_LEN, A_NESTED_OPEN,
	__A_MAX
};
constexpr int A_MAX = __A_MAX - 1;

enum { N_UNSPEC, N_U32, N_STRING, N_NEST, __N_MAX };
constexpr int N_MAX = __N_MAX - 1;

constexpr u32 bitfield_mask = 0x00ff00f0;
constexpr int function_error = -EBADE;

int check_function(const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	if (nla_len(nla) > 0 && *(const u8 *)nla_data(nla) == 0xee) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "refused by the function");
		return function_error;
	}
	return 0;
}

struct nla_policy inner[__N_MAX];
struct nla_policy outer[__A_MAX];
// The same with strict checking from A_NESTED on, whatever the caller asks.
struct nla_policy outer_strict_late[__A_MAX];

nla_policy entry(u8 type, u16 len = 0)
{
	nla_policy p{};
	p.type = type;
	p.len = len;
	return p;
}
nla_policy ranged(u8 type, u8 how, s16 min, s16 max)
{
	nla_policy p = entry(type);
	p.validation_type = how;
	p.min = min;
	p.max = max;
	return p;
}

void make_policies()
{
	inner[N_U32] = entry(NLA_U32);
	inner[N_STRING] = entry(NLA_NUL_STRING, 8);
	inner[N_NEST] = entry(NLA_NESTED, N_MAX);
	inner[N_NEST].validation_data = inner;

	outer[A_U8] = entry(NLA_U8);
	outer[A_U16] = entry(NLA_U16);
	outer[A_U32] = entry(NLA_U32);
	outer[A_U64] = entry(NLA_U64);
	outer[A_STRING] = entry(NLA_STRING, 16);
	outer[A_FLAG] = entry(NLA_FLAG);
	outer[A_MSECS] = entry(NLA_MSECS);
	outer[A_NESTED] = entry(NLA_NESTED, N_MAX);
	outer[A_NESTED].validation_data = inner;
	outer[A_NESTED_ARRAY] = entry(NLA_NESTED_ARRAY, N_MAX);
	outer[A_NESTED_ARRAY].validation_data = inner;
	outer[A_NUL_STRING] = entry(NLA_NUL_STRING, 12);
	outer[A_BINARY] = entry(NLA_BINARY, 20);
	outer[A_S8] = entry(NLA_S8);
	outer[A_S16] = entry(NLA_S16);
	outer[A_S32] = entry(NLA_S32);
	outer[A_S64] = entry(NLA_S64);
	outer[A_BITFIELD32] = entry(NLA_BITFIELD32);
	outer[A_BITFIELD32].validation_data = &bitfield_mask;
	outer[A_REJECT] = entry(NLA_REJECT);
	outer[A_REJECT].validation_data = "this attribute is refused";
	outer[A_EXACT_LEN] = entry(NLA_EXACT_LEN, 6);
	outer[A_EXACT_LEN_WARN] = entry(NLA_EXACT_LEN_WARN, 10);
	outer[A_MIN_LEN] = entry(NLA_MIN_LEN, 5);
	outer[A_RANGE_U8] = ranged(NLA_U8, NLA_VALIDATE_RANGE, 10, 20);
	outer[A_MIN_S16] = ranged(NLA_S16, NLA_VALIDATE_MIN, -100, 0);
	outer[A_MAX_U32] = ranged(NLA_U32, NLA_VALIDATE_MAX, 0, 1000);
	outer[A_RANGE_S64] = ranged(NLA_S64, NLA_VALIDATE_RANGE, -5, 5);
	outer[A_RANGE_U64] = ranged(NLA_U64, NLA_VALIDATE_RANGE, 3, 300);
	outer[A_FUNCTION] = entry(NLA_BINARY);
	outer[A_FUNCTION].validation_type = NLA_VALIDATE_FUNCTION;
	outer[A_FUNCTION].validate = check_function;
	outer[A_STRING_ANY] = entry(NLA_STRING);
	outer[A_NUL_STRING_ANY] = entry(NLA_NUL_STRING);
	outer[A_BINARY_ANY] = entry(NLA_BINARY);
	outer[A_UNSPEC_LEN] = entry(NLA_UNSPEC, 3);
	outer[A_NESTED_OPEN] = entry(NLA_NESTED); // no policy: the contents are not looked at

	memcpy(outer_strict_late, outer, sizeof(outer));
	outer_strict_late[0].strict_start_type = A_NESTED;
}

const u8 *stream_start, *stream_end;

// The attribute lies wholly inside the stream.
void check_inside(const struct nlattr *nla)
{
	const u8 *p = (const u8 *)nla;
	FUZZ_CHECK(p >= stream_start && p + NLA_HDRLEN <= stream_end);
	FUZZ_CHECK(nla->nla_len >= NLA_HDRLEN && p + nla->nla_len <= stream_end);
}

s64 read_signed(const struct nlattr *nla, int bytes)
{
	switch (bytes) {
	case 1: return *(const s8 *)nla_data(nla);
	case 2: { s16 v; memcpy(&v, nla_data(nla), 2); return v; }
	case 4: { s32 v; memcpy(&v, nla_data(nla), 4); return v; }
	default: { s64 v; memcpy(&v, nla_data(nla), 8); return v; }
	}
}

u64 read_unsigned(const struct nlattr *nla, int bytes)
{
	u64 v = 0;
	memcpy(&v, nla_data(nla), (size_t)bytes);
	return v;
}

int int_bytes(u8 type)
{
	switch (type) {
	case NLA_U8: case NLA_S8: return 1;
	case NLA_U16: case NLA_S16: return 2;
	case NLA_U32: case NLA_S32: return 4;
	case NLA_U64: case NLA_S64: return 8;
	default: return 0;
	}
}

void check_attrs(struct nlattr **tb, int maxtype, const struct nla_policy *policy, unsigned validate);

// What a successful validation promises about one attribute of the given policy entry.
void check_attr(const struct nlattr *nla, int type, const struct nla_policy *pt, unsigned validate)
{
	check_inside(nla);
	FUZZ_CHECK(nla_type(nla) == type);
	int len = nla_len(nla);
	const char *data = (const char *)nla_data(nla);
	int ib = int_bytes(pt->type);
	if (ib) {
		FUZZ_CHECK(len >= ib);
		if (validate & NL_VALIDATE_STRICT_ATTRS)
			FUZZ_CHECK(len == ib);
		if (pt->validation_type != NLA_VALIDATE_NONE && pt->validation_type != NLA_VALIDATE_FUNCTION) {
			bool lo = pt->validation_type != NLA_VALIDATE_MAX, hi = pt->validation_type != NLA_VALIDATE_MIN;
			if (pt->type == NLA_U64) {
				u64 v = read_unsigned(nla, 8);
				FUZZ_CHECK(!lo || v >= (u64)(s64)pt->min);
				FUZZ_CHECK(!hi || v <= (u64)(s64)pt->max);
			} else {
				bool sgn = pt->type == NLA_S8 || pt->type == NLA_S16 || pt->type == NLA_S32 ||
					   pt->type == NLA_S64;
				s64 v = sgn ? read_signed(nla, ib) : (s64)read_unsigned(nla, ib);
				FUZZ_CHECK(!lo || v >= pt->min);
				FUZZ_CHECK(!hi || v <= pt->max);
			}
		}
	}
	switch (pt->type) {
	case NLA_FLAG:
		FUZZ_CHECK(len == 0);
		break;
	case NLA_MSECS:
		FUZZ_CHECK(len >= 8);
		break;
	case NLA_EXACT_LEN:
		FUZZ_CHECK(len == pt->len);
		break;
	case NLA_EXACT_LEN_WARN:
		if (validate & NL_VALIDATE_STRICT_ATTRS)
			FUZZ_CHECK(len == pt->len);
		break;
	case NLA_MIN_LEN:
	case NLA_UNSPEC:
		FUZZ_CHECK(len >= pt->len);
		FUZZ_CHECK(!(validate & NL_VALIDATE_UNSPEC) || pt->type != NLA_UNSPEC);
		break;
	case NLA_BINARY:
		FUZZ_CHECK(!pt->len || len <= pt->len);
		if (pt->validation_type == NLA_VALIDATE_FUNCTION)
			FUZZ_CHECK(!(len > 0 && (u8)data[0] == 0xee));
		break;
	case NLA_NUL_STRING:
		FUZZ_CHECK(len > 0 && memchr(data, 0, (size_t)(pt->len ? std::min(len, pt->len + 1) : len)));
		[[fallthrough]];
	case NLA_STRING: {
		FUZZ_CHECK(len >= 1);
		int text = data[len - 1] == 0 ? len - 1 : len;
		FUZZ_CHECK(!pt->len || text <= pt->len);
		break;
	}
	case NLA_BITFIELD32: {
		FUZZ_CHECK(len == 8);
		u32 value, selector;
		memcpy(&value, data, 4);
		memcpy(&selector, data + 4, 4);
		FUZZ_CHECK(!((value | selector) & ~bitfield_mask) && !(value & ~selector));
		break;
	}
	case NLA_REJECT:
		fuzz::fail(__FILE__, __LINE__, "a rejected attribute type %d was accepted", type);
	case NLA_NESTED:
		FUZZ_CHECK(len == 0 || len >= NLA_HDRLEN);
		if (len && pt->validation_data) {
			struct nlattr *sub[__N_MAX];
			// What validated as a nest parses as one, with the same strictness.
			FUZZ_CHECK(__nla_parse(sub, pt->len, (const struct nlattr *)data, len,
					       (const struct nla_policy *)pt->validation_data, validate, nullptr) == 0);
			check_attrs(sub, pt->len, (const struct nla_policy *)pt->validation_data, validate);
		}
		break;
	case NLA_NESTED_ARRAY:
		FUZZ_CHECK(len == 0 || len >= NLA_HDRLEN);
		break;
	}
	if (validate & NL_VALIDATE_NESTED) {
		bool nested_kind = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;
		bool flagged = nla->nla_type & NLA_F_NESTED;
		FUZZ_CHECK(!nested_kind || flagged);
		FUZZ_CHECK(nested_kind || pt->type == NLA_UNSPEC || !flagged);
	}

	// The helpers that read an attribute stay inside it.
	char small[8];
	ssize_t n = nla_strlcpy(small, nla, sizeof(small));
	FUZZ_CHECK(n >= 0 && n <= len && small[sizeof(small) - 1] == 0);
	char *dup = nla_strdup(nla, GFP_KERNEL);
	FUZZ_CHECK(dup && (ssize_t)strlen(dup) <= n);
	kfree(dup);
	u8 copy[24];
	FUZZ_CHECK(nla_memcpy(copy, nla, (int)sizeof(copy)) == std::min(len, (int)sizeof(copy)));
	FUZZ_CHECK(nla_memcmp(nla, data, (size_t)len) == 0);
}

void check_attrs(struct nlattr **tb, int maxtype, const struct nla_policy *policy, unsigned validate)
{
	for (int t = 1; t <= maxtype; t++) {
		if (!tb[t])
			continue;
		unsigned v = validate;
		if (policy[0].strict_start_type && t >= policy[0].strict_start_type)
			v |= NL_VALIDATE_STRICT;
		check_attr(tb[t], t, &policy[t], v);
	}
}

constexpr unsigned validate_modes[] = {
	NL_VALIDATE_LIBERAL, NL_VALIDATE_DEPRECATED_STRICT, NL_VALIDATE_STRICT, NL_VALIDATE_TRAILING,
	NL_VALIDATE_MAXTYPE, NL_VALIDATE_UNSPEC, NL_VALIDATE_STRICT_ATTRS, NL_VALIDATE_NESTED,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	make_policies();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 0x10000)
		return -1;
	const u8 mode = data[0];
	const unsigned validate = validate_modes[mode & 7];
	const struct nla_policy *policy = mode & 0x08 ? outer_strict_late : outer;
	const bool with_extack = mode & 0x10, parse = !(mode & 0x20);
	// The stream in a buffer of its own, aligned as a received message is.
	const int len = (int)size - 1;
	u8 *copy = (u8 *)malloc((size_t)len + 1);
	memcpy(copy, data + 1, (size_t)len);
	const struct nlattr *head = (const struct nlattr *)copy;
	stream_start = copy;
	stream_end = copy + len;
	struct freer {
		u8 *p;
		~freer() { free(p); }
	} release{copy};

	fuzz::heap_watch watch;
	struct netlink_ext_ack ext{};
	struct netlink_ext_ack *extack = with_extack ? &ext : nullptr;
	struct nlattr *tb[__A_MAX];
	memset(tb, 0x5a, sizeof(tb));
	int err = parse ? __nla_parse(tb, A_MAX, head, len, policy, validate, extack)
			: __nla_validate(head, len, A_MAX, policy, validate, extack);

	if (err) {
		FUZZ_CHECK_MSG(err == -EINVAL || err == -ERANGE || err == function_error, "error %d", err);
		if (ext.bad_attr)
			check_inside(ext.bad_attr);
		return 0;
	}
	// Parsing and validating agree.
	FUZZ_CHECK(__nla_validate(head, len, A_MAX, policy, validate, nullptr) == 0);
	if (!parse)
		FUZZ_CHECK(__nla_parse(tb, A_MAX, head, len, policy, validate, nullptr) == 0);
	FUZZ_CHECK(tb[0] == nullptr);
	check_attrs(tb, A_MAX, policy, validate);
	// The table holds the last attribute of each type, as a search from the front finds
	// the first.
	for (int t = 1; t <= A_MAX; t++) {
		const struct nlattr *first = nla_find(head, len, t);
		FUZZ_CHECK(!tb[t] == !first);
		FUZZ_CHECK(!first || first <= tb[t]);
	}
	watch.check();
	return 0;
}
