// Token-based finite-state text search: a pattern is a sequence of byte classes, each with
// a recurrence (once, maybe, any number, at least once, or skipped leading bytes).
#include <ombri/textsearch.h>
#include <ombri/textsearch_fsm.h>
#include <ombri/ctype.h>
#include <ombri/string.h>

namespace {

struct ts_fsm {
	unsigned int ntokens;
	struct ts_fsm_token tokens[];
};

constexpr u16 _A = 0x100; /* ASCII */
constexpr u16 _W = 0x200; /* wildcard */

// The character-type bits of a byte, with ISO 8859-1 classes above 127: the pattern
// classes of this matcher are defined over Latin-1 text.
constexpr u16 latin1_class(unsigned c)
{
	if (c < 128)
		return (c == ' ') ? (_S | _SP)
		       : (c >= 9 && c <= 13) ? (_C | _S)
		       : (c < 32 || c == 127) ? _C
		       : (c >= '0' && c <= '9') ? _D
		       : (c >= 'A' && c <= 'Z') ? (_U | (c <= 'F' ? _X : 0))
		       : (c >= 'a' && c <= 'z') ? (_L | (c <= 'f' ? _X : 0))
		       : _P;
	if (c < 160)
		return _C;
	if (c == 160)
		return _S | _SP;
	if (c < 192 || c == 215 || c == 247)
		return _P;
	return c < 223 ? _U : _L;
}

// Each byte's classes: the character-type bits, plus ASCII and wildcard.
struct fsm_class_table {
	u16 v[256];
	constexpr fsm_class_table() : v()
	{
		for (unsigned c = 0; c < 256; c++)
			v[c] = (u16)(latin1_class(c) | (c < 128 ? _A : 0) | _W);
	}
};
constexpr fsm_class_table char_lookup_tbl{};

// The class mask each token type becomes at preparation, in token-type order.
constexpr u16 token_map[TS_FSM_TYPE_MAX + 1] = {
	0,
	_W,
	_D,
	_D | _X,
	_P | _U | _L | _D | _SP,
	_U | _L,
	_U | _L | _D,
	_A,
	_C,
	_P | _U | _L | _D,
	_L,
	_U,
	_P,
	_S,
};
static_assert(token_map[TS_FSM_PRINT] == 0x97 && token_map[TS_FSM_XDIGIT] == 0x44, "class masks");
static_assert(char_lookup_tbl.v[0x61] == (_L | _X | _A | _W) && char_lookup_tbl.v[0xe9] == (_L | _W), "classes");

inline bool match_token(const struct ts_fsm_token *t, u8 d)
{
	if (t->type)
		return (char_lookup_tbl.v[d] & t->type) != 0;
	return t->value == d;
}

// The data as one stream over the blocks.
struct cursor {
	struct ts_config *conf;
	struct ts_state *state;
	unsigned int consumed; /* offset of the current block */
	unsigned int len;      /* its length */
	unsigned int idx;      /* position inside it */
	const u8 *data;

	bool more()
	{
		while (idx >= len) {
			consumed += len;
			idx = 0;
			len = conf->get_next_block(consumed, &data, conf, state);
			if (!len)
				return false;
		}
		return true;
	}
	u8 byte() const { return data[idx]; }
	unsigned int pos() const { return consumed + idx; }
};

enum class step { ok, mismatch, no_match };

unsigned int fsm_find(struct ts_config *conf, struct ts_state *state)
{
	struct ts_fsm *fsm = (struct ts_fsm *)ts_config_priv(conf);
	const struct ts_fsm_token *tokens = fsm->tokens;
	bool strict = tokens[0].recur != TS_FSM_HEAD_IGNORE;
	cursor c{conf, state, state->offset, 0, 0, nullptr};

	for (;;) {
		unsigned int attempt = c.pos(), match_start = attempt;
		step r = step::ok;
		for (unsigned int ti = 0; ti < fsm->ntokens && r == step::ok; ti++) {
			const struct ts_fsm_token *cur = &tokens[ti];
			const struct ts_fsm_token *next = ti + 1 < fsm->ntokens ? &tokens[ti + 1] : nullptr;

			switch (cur->recur) {
			case TS_FSM_SINGLE:
				if (!c.more())
					r = step::no_match;
				else if (!match_token(cur, c.byte()))
					r = step::mismatch;
				else
					c.idx++;
				break;
			case TS_FSM_PERHAPS:
				if (c.more() && match_token(cur, c.byte()))
					c.idx++;
				break;
			case TS_FSM_MULTI:
				if (!c.more()) {
					r = step::no_match;
					break;
				}
				if (!match_token(cur, c.byte())) {
					r = step::mismatch;
					break;
				}
				c.idx++;
				[[fallthrough]];
			case TS_FSM_ANY:
				if (!next) {
					// A trailing "any" takes the rest: the match is complete.
					state->offset = c.pos();
					return match_start;
				}
				if (!c.more())
					break;
				while (!match_token(next, c.byte())) {
					if (!match_token(cur, c.byte())) {
						r = step::mismatch;
						break;
					}
					c.idx++;
					if (!c.more()) {
						r = step::no_match;
						break;
					}
				}
				break;
			case TS_FSM_HEAD_IGNORE:
				if (c.more()) {
					while (!match_token(next, c.byte())) {
						if (!match_token(cur, c.byte())) {
							r = step::no_match;
							break;
						}
						c.idx++;
						if (!c.more()) {
							r = step::no_match;
							break;
						}
					}
				}
				match_start = c.pos();
				break;
			}
		}

		if (r == step::ok) {
			// The match counts only when it ends the data.
			if (c.more())
				return UINT_MAX;
			state->offset = c.pos();
			return match_start;
		}
		if (r == step::no_match || strict)
			return UINT_MAX;
		// Restart one byte after where this attempt began.
		c = cursor{conf, state, attempt + 1, 0, 0, nullptr};
	}
}

struct ts_config *fsm_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	const struct ts_fsm_token *tokens = (const struct ts_fsm_token *)pattern;
	unsigned int ntokens = len / sizeof(*tokens);

	if (len % sizeof(*tokens) || ntokens < 1 || (flags & TS_IGNORECASE))
		return (struct ts_config *)ERR_PTR(-EINVAL);
	for (unsigned int i = 0; i < ntokens; i++) {
		struct ts_fsm_token t;
		memcpy(&t, &tokens[i], sizeof(t));
		if (t.type > TS_FSM_TYPE_MAX || t.recur > TS_FSM_RECUR_MAX)
			return (struct ts_config *)ERR_PTR(-EINVAL);
		if (t.recur == TS_FSM_HEAD_IGNORE && (i != 0 || ntokens == 1))
			return (struct ts_config *)ERR_PTR(-EINVAL);
	}

	struct ts_config *conf = alloc_ts_config(sizeof(struct ts_fsm) + len, gfp);
	if (IS_ERR(conf))
		return conf;
	conf->flags = flags;
	struct ts_fsm *fsm = (struct ts_fsm *)ts_config_priv(conf);
	fsm->ntokens = ntokens;
	memcpy(fsm->tokens, pattern, len);
	for (unsigned int i = 0; i < ntokens; i++)
		fsm->tokens[i].type = token_map[fsm->tokens[i].type];
	return conf;
}

void *fsm_get_pattern(struct ts_config *conf) { return ((struct ts_fsm *)ts_config_priv(conf))->tokens; }
unsigned int fsm_get_pattern_len(struct ts_config *conf)
{
	return ((struct ts_fsm *)ts_config_priv(conf))->ntokens * sizeof(struct ts_fsm_token);
}

} // namespace

struct ts_ops fsm_ops = {
	"fsm", fsm_init, fsm_find, nullptr, fsm_get_pattern, fsm_get_pattern_len, nullptr, {},
};
