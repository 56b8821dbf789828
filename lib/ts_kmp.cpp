// Knuth-Morris-Pratt text search. The matched length carries over from block to block, so
// a match may straddle blocks.
#include <ombri/textsearch.h>
#include <ombri/ctype.h>
#include <ombri/string.h>

namespace {

// Header, prefix table and pattern share one allocation, so a single kfree releases them. The
// table holds pattern_len entries and the pattern bytes follow it, needing no alignment.
struct ts_kmp {
	u8 *pattern;
	unsigned int pattern_len;
	unsigned int prefix_tbl[];
};
static_assert(sizeof(struct ts_kmp) == 16, "16 bytes of header");

inline u8 fold(u8 c, bool icase) { return icase ? toupper(c) : c; }

unsigned int kmp_find(struct ts_config *conf, struct ts_state *state)
{
	struct ts_kmp *kmp = (struct ts_kmp *)ts_config_priv(conf);
	// q counts the pattern bytes matched so far. It starts at 0 on each call, so matches do not
	// overlap: "aa" in "aaaa" is found at 0, then at 2.
	unsigned int consumed = state->offset, q = 0, len;
	bool icase = conf->flags & TS_IGNORECASE;
	const u8 *text;

	while ((len = conf->get_next_block(consumed, &text, conf, state)) != 0) {
		for (unsigned int i = 0; i < len; i++) {
			u8 c = fold(text[i], icase);
			// On a mismatch, fall back to the next shorter prefix that still fits, without
			// rereading text. For "ababc" with q = 4 and an incoming 'a', q drops to 2, then the
			// 'a' extends it to 3.
			while (q > 0 && kmp->pattern[q] != c)
				q = kmp->prefix_tbl[q - 1];
			if (kmp->pattern[q] == c)
				q++;
			if (unlikely(q == kmp->pattern_len)) {
				// For "abc" in blocks "xa" and "bc", the match ends with consumed 2 and i 1, so
				// the offset becomes 4 and the result is 1.
				state->offset = consumed + i + 1;
				return state->offset - kmp->pattern_len;
			}
		}
		consumed += len;
	}
	return UINT_MAX;
}

// prefix_tbl[i]: length of the longest proper prefix of pattern[0..i] that is also its suffix.
void compute_prefix_tbl(const u8 *pattern, unsigned int len, unsigned int *prefix_tbl)
{
	unsigned int k = 0;
	prefix_tbl[0] = 0;
	for (unsigned int q = 1; q < len; q++) {
		// Entries before q are already final, so the table serves its own construction. "ababc"
		// gives 0, 0, 1, 2, 0.
		while (k > 0 && pattern[k] != pattern[q])
			k = prefix_tbl[k - 1];
		if (pattern[k] == pattern[q])
			k++;
		prefix_tbl[q] = k;
	}
}

struct ts_config *kmp_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	size_t prefix_size = sizeof(unsigned int) * len;
	struct ts_config *conf = alloc_ts_config(sizeof(struct ts_kmp) + prefix_size + len, gfp);
	if (IS_ERR(conf))
		return conf;
	conf->flags = flags;
	struct ts_kmp *kmp = (struct ts_kmp *)ts_config_priv(conf);
	kmp->pattern_len = len;
	kmp->pattern = (u8 *)kmp->prefix_tbl + prefix_size;
	// Folding precedes the table so that both it and kmp_find compare the same upper-case bytes.
	for (unsigned int i = 0; i < len; i++)
		kmp->pattern[i] = fold(((const u8 *)pattern)[i], flags & TS_IGNORECASE);
	compute_prefix_tbl(kmp->pattern, len, kmp->prefix_tbl);
	return conf;
}

void *kmp_get_pattern(struct ts_config *conf) { return ((struct ts_kmp *)ts_config_priv(conf))->pattern; }
unsigned int kmp_get_pattern_len(struct ts_config *conf) { return ((struct ts_kmp *)ts_config_priv(conf))->pattern_len; }

} // namespace

struct ts_ops kmp_ops = {
	"kmp", kmp_init, kmp_find, nullptr, kmp_get_pattern, kmp_get_pattern_len, nullptr, {},
};
