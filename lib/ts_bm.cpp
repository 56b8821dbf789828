// Boyer-Moore text search with the bad-character and good-suffix rules.
//
// Data may arrive in several blocks. The shift is kept relative to the current block, so
// it is moved back by a block's length when the next block is fetched, and the last
// (pattern length - 1) bytes seen are kept aside so that a match straddling blocks can be
// compared. A match also records where the next search continues (just after it).
#include <ombri/textsearch.h>
#include <ombri/ctype.h>
#include <ombri/string.h>

namespace {

constexpr unsigned int ASIZE = 256;

struct ts_bm {
	u8 *pattern;
	unsigned int patlen;
	unsigned int bad_shift[ASIZE];
	unsigned int good_shift[];
	/* then the pattern, then patlen bytes for the tail of the previous blocks */
};

inline u8 fold(u8 c, bool icase) { return icase ? toupper(c) : c; }

unsigned int bm_find(struct ts_config *conf, struct ts_state *state)
{
	struct ts_bm *bm = (struct ts_bm *)ts_config_priv(conf);
	const int m = (int)bm->patlen;
	u8 *carry = bm->pattern + m;
	int carry_len = 0; /* bytes of earlier blocks in carry, at most m - 1 */
	unsigned int consumed = state->offset, len;
	bool icase = conf->flags & TS_IGNORECASE;
	const u8 *text;
	long shift = m - 1; /* text index of the window's last byte, relative to the block */

	while ((len = conf->get_next_block(consumed, &text, conf, state)) != 0) {
		// Negative indexes reach into the kept tail of the earlier blocks; the shift
		// never lets a window start before it.
		auto at = [&](long idx) { return idx >= 0 ? text[idx] : carry[carry_len + idx]; };

		while (shift < (long)len) {
			int k = 0;
			while (k < m && fold(at(shift - k), icase) == bm->pattern[m - 1 - k])
				k++;
			if (k == m) {
				unsigned int pos = consumed + (unsigned int)(shift - m + 1);
				state->offset = pos + m;
				return pos;
			}
			long bad = shift - k + bm->bad_shift[at(shift - k)];
			long good = shift + bm->good_shift[k];
			shift = bad > good ? bad : good;
		}

		// Keep the last m - 1 bytes of everything seen so far.
		int keep = m - 1;
		if ((long)len >= keep) {
			memcpy(carry, text + len - keep, keep);
			carry_len = keep;
		} else {
			int old = carry_len + (int)len > keep ? keep - (int)len : carry_len;
			memmove(carry, carry + carry_len - old, old);
			memcpy(carry + old, text, len);
			carry_len = old + (int)len;
		}
		shift -= len;
		consumed += len;
	}
	return UINT_MAX;
}

// Does the suffix of length g (starting at i) occur again starting at j, counting only the
// part of the occurrence inside the pattern, with a different byte before it when both
// occurrences have one?
bool reoccurs(const u8 *p, int i, int j, int g)
{
	for (int t = 0; t < g; t++)
		if (j + t >= 0 && p[j + t] != p[i + t])
			return false;
	return j < 1 || p[j - 1] != p[i - 1];
}

void compute_tables(struct ts_bm *bm, int flags)
{
	const int m = (int)bm->patlen;
	for (unsigned int c = 0; c < ASIZE; c++)
		bm->bad_shift[c] = m;
	for (int i = 0; i < m - 1; i++) {
		bm->bad_shift[bm->pattern[i]] = m - 1 - i;
		if (flags & TS_IGNORECASE)
			bm->bad_shift[tolower(bm->pattern[i])] = m - 1 - i;
	}

	bm->good_shift[0] = 1;
	for (int g = 1; g < m; g++)
		bm->good_shift[g] = m;
	for (int g = 1; g < m; g++) {
		int i = m - g;
		for (int j = i - 1; j >= 1 - g; j--) {
			if (reoccurs(bm->pattern, i, j, g)) {
				bm->good_shift[g] = m - j - g;
				break;
			}
		}
	}
}

struct ts_config *bm_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	size_t good_size = sizeof(unsigned int) * len;
	struct ts_config *conf = alloc_ts_config(sizeof(struct ts_bm) + good_size + 2 * len, gfp);
	if (IS_ERR(conf))
		return conf;
	conf->flags = flags;
	struct ts_bm *bm = (struct ts_bm *)ts_config_priv(conf);
	bm->patlen = len;
	bm->pattern = (u8 *)bm->good_shift + good_size;
	for (unsigned int i = 0; i < len; i++)
		bm->pattern[i] = fold(((const u8 *)pattern)[i], flags & TS_IGNORECASE);
	compute_tables(bm, flags);
	return conf;
}

void *bm_get_pattern(struct ts_config *conf) { return ((struct ts_bm *)ts_config_priv(conf))->pattern; }
unsigned int bm_get_pattern_len(struct ts_config *conf) { return ((struct ts_bm *)ts_config_priv(conf))->patlen; }

} // namespace

struct ts_ops bm_ops = {
	"bm", bm_init, bm_find, nullptr, bm_get_pattern, bm_get_pattern_len, nullptr, {},
};
