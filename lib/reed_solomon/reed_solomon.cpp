// Reed-Solomon codec: shared field tables, an LFSR encoder, and a Berlekamp-Massey decoder
// with erasures, Chien search and Forney's algorithm. Working arrays live in the caller's
// control object, so decoding needs no large stack frame.
#include <ombri/rslib.h>
#include <ombri/errno.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Control objects with equal parameters share one codec, found or built under rslistlock and freed
// with its last user. A codec holds log and antilog tables, so a field product becomes a sum of
// logs reduced by rs_modnn, with nn standing for the log of zero. Encoding runs data through the
// caller's parity array. Decoding turns syndromes into an error locator, searches for its roots
// and computes a value for each; it writes to buffers in the control object, so two decodes must
// not share one at the same time.
LIST_HEAD(codec_list);
DEFINE_MUTEX(rslistlock);

// 2^mm leaves remainder 1 modulo nn, so the high bits can be added to the low ones instead of
// dividing. With mm = 8 and x = 600: 600 - 255 = 345, then 1 + 89 = 90. A negative x would come
// back unchanged.
inline int rs_modnn(const struct rs_codec *rs, int x)
{
	while (x >= rs->nn) {
		x -= rs->nn;
		x = (x >> rs->mm) + (x & rs->nn);
	}
	return x;
}

void codec_free(struct rs_codec *rs)
{
	kfree(rs->alpha_to);
	kfree(rs->index_of);
	kfree(rs->genpoly);
	kfree(rs);
}

struct rs_codec *codec_init(int symsize, int gfpoly, int (*gffunc)(int), int fcr, int prim, int nroots,
			    gfp_t gfp)
{
	struct rs_codec *rs = (struct rs_codec *)kzalloc(sizeof(*rs), gfp);
	int i, j, sr, root, iprim;

	if (!rs)
		return NULL;
	INIT_LIST_HEAD(&rs->list);
	rs->mm = symsize;
	rs->nn = (1 << symsize) - 1;
	rs->fcr = fcr;
	rs->prim = prim;
	rs->nroots = nroots;
	rs->gfpoly = gfpoly;
	rs->gffunc = gffunc;

	rs->alpha_to = (u16 *)kmalloc_array((size_t)rs->nn + 1, sizeof(u16), gfp);
	rs->index_of = (u16 *)kmalloc_array((size_t)rs->nn + 1, sizeof(u16), gfp);
	rs->genpoly = (u16 *)kmalloc_array((size_t)rs->nroots + 1, sizeof(u16), gfp);
	if (!rs->alpha_to || !rs->index_of || !rs->genpoly)
		goto err;

	rs->index_of[0] = (u16)rs->nn;
	rs->alpha_to[rs->nn] = 0;
	if (gfpoly) {
		// With symsize 3 and gfpoly 0xb the powers run 1, 2, 4, 3, 6, 7, 5 and are back at 1 after
		// nn = 7 steps.
		sr = 1;
		for (i = 0; i < rs->nn; i++) {
			rs->index_of[sr] = (u16)i;
			rs->alpha_to[i] = (u16)sr;
			sr <<= 1;
			if (sr & (1 << symsize))
				sr ^= gfpoly;
			sr &= rs->nn;
			if (sr == 1 && i < rs->nn - 1)
				goto err;
		}
	} else {
		sr = gffunc(0);
		for (i = 0; i < rs->nn; i++) {
			// A generator function must stay inside the field.
			if (sr < 0 || sr > rs->nn)
				goto err;
			rs->index_of[sr] = (u16)i;
			rs->alpha_to[i] = (u16)sr;
			sr = gffunc(sr);
			if (sr == rs->alpha_to[0] && i < rs->nn - 1)
				goto err;
		}
	}
	// Back at the start after exactly nn steps, or the polynomial is not primitive: one
	// whose root has a smaller order (0x11b in GF(2^8)) comes back early and would leave
	// most of the log table unset.
	if (sr != rs->alpha_to[0])
		goto err;

	// Finds the inverse of prim modulo nn for the Chien search. With nn = 255 and prim = 11 the
	// loop stops at 1276, giving 116.
	for (iprim = 1; (iprim % prim) != 0; iprim += rs->nn)
		;
	rs->iprim = iprim / prim;

	// Each round multiplies in one factor (x + alpha^root), using the same roots at which the
	// decoder evaluates its syndromes. j runs downwards because a coefficient needs its lower
	// neighbour from the previous round.
	rs->genpoly[0] = 1;
	for (i = 0, root = fcr * prim; i < nroots; i++, root += prim) {
		rs->genpoly[i + 1] = 1;
		for (j = i; j > 0; j--) {
			if (rs->genpoly[j] != 0)
				rs->genpoly[j] = rs->genpoly[j - 1] ^
						 rs->alpha_to[rs_modnn(rs, rs->index_of[rs->genpoly[j]] + root)];
			else
				rs->genpoly[j] = rs->genpoly[j - 1];
		}
		rs->genpoly[0] = rs->alpha_to[rs_modnn(rs, rs->index_of[rs->genpoly[0]] + root)];
	}
	for (i = 0; i <= nroots; i++)
		rs->genpoly[i] = rs->index_of[rs->genpoly[i]];

	rs->users = 1;
	list_add(&rs->list, &codec_list);
	return rs;

err:
	codec_free(rs);
	return NULL;
}

struct rs_control *init_rs_internal(int symsize, int gfpoly, int (*gffunc)(int), int fcr, int prim,
				    int nroots, gfp_t gfp)
{
	struct rs_control *rs;
	struct rs_codec *cd;
	size_t bsize;

	// Symbols are held in 16 bits: larger fields cannot be represented.
	if (symsize < 1 || symsize > 16)
		return NULL;
	if (fcr < 0 || fcr >= (1 << symsize))
		return NULL;
	if (prim <= 0 || prim >= (1 << symsize))
		return NULL;
	if (nroots < 0 || nroots >= (1 << symsize))
		return NULL;

	bsize = sizeof(u16) * RS_DECODER_BUFFERS * ((size_t)nroots + 1);
	rs = (struct rs_control *)kzalloc(sizeof(*rs) + bsize, gfp);
	if (!rs)
		return NULL;

	// Held across search and build, so two callers with equal parameters cannot both add a codec.
	// codec_init relies on it for its list_add.
	mutex_lock(&rslistlock);
	list_for_each_entry(cd, &codec_list, list) {
		if (symsize != cd->mm || gfpoly != cd->gfpoly || gffunc != cd->gffunc || fcr != cd->fcr ||
		    prim != cd->prim || nroots != cd->nroots)
			continue;
		cd->users++;
		rs->codec = cd;
		goto out;
	}
	cd = codec_init(symsize, gfpoly, gffunc, fcr, prim, nroots, gfp);
	if (!cd) {
		kfree(rs);
		rs = NULL;
		goto out;
	}
	rs->codec = cd;
out:
	mutex_unlock(&rslistlock);
	return rs;
}

} // namespace

struct rs_control *init_rs_gfp(int symsize, int gfpoly, int fcr, int prim, int nroots, gfp_t gfp)
{
	return init_rs_internal(symsize, gfpoly, NULL, fcr, prim, nroots, gfp);
}

struct rs_control *init_rs_non_canonical(int symsize, int (*gffunc)(int), int fcr, int prim, int nroots)
{
	if (!gffunc)
		return NULL;
	return init_rs_internal(symsize, 0, gffunc, fcr, prim, nroots, GFP_KERNEL);
}

void free_rs(struct rs_control *rs)
{
	struct rs_codec *cd;

	if (!rs)
		return;
	cd = rs->codec;
	mutex_lock(&rslistlock);
	// Dropping the count under the lock keeps init_rs_internal from picking up a codec that is
	// about to be freed.
	if (!--cd->users) {
		list_del(&cd->list);
		codec_free(cd);
	}
	mutex_unlock(&rslistlock);
	kfree(rs);
}

// par is the shift register of a division by the generator polynomial and ends up as the
// remainder. Its old contents take part, so it must be zeroed before a new block. invmsk is
// applied to data symbols, not to parity.
int encode_rs8(struct rs_control *rsc, u8 *data, int len, u16 *par, u16 invmsk)
{
	const struct rs_codec *rs = rsc->codec;
	const int nn = rs->nn, nroots = rs->nroots;
	const u16 msk = (u16)nn;
	// The number of leading zero symbols left out of a shortened block: 111 for nn = 255, nroots =
	// 16 and len = 128. They would leave a zeroed register as it is.
	int pad = nn - nroots - len;

	if (pad < 0 || pad >= nn)
		return -ERANGE;

	for (int i = 0; i < len; i++) {
		int fb = rs->index_of[((((u16)data[i]) ^ invmsk) & msk) ^ par[0]];
		if (fb != nn) {
			for (int j = 1; j < nroots; j++)
				par[j] ^= rs->alpha_to[rs_modnn(rs, fb + rs->genpoly[nroots - j])];
		}
		memmove(&par[0], &par[1], sizeof(u16) * (size_t)(nroots - 1 > 0 ? nroots - 1 : 0));
		if (nroots)
			par[nroots - 1] = fb != nn ? rs->alpha_to[rs_modnn(rs, fb + rs->genpoly[0])] : 0;
	}
	return 0;
}

// Returns 0 for zero syndromes, a negative error, or the number of positions located, which
// includes erasures whose symbol was right after all. Syndromes passed in s are plain field
// values, not logs.
int decode_rs8(struct rs_control *rsc, u8 *data, u16 *par, int len, u16 *s, int no_eras, int *eras_pos,
	       u16 invmsk, u16 *corr)
{
	const struct rs_codec *rs = rsc->codec;
	const int nn = rs->nn, nroots = rs->nroots, fcr = rs->fcr, prim = rs->prim, iprim = rs->iprim;
	const u16 *alpha_to = rs->alpha_to, *index_of = rs->index_of;
	const u16 msk = (u16)nn;
	const size_t nbuf = (size_t)nroots + 1;
	u16 *lambda = rsc->buffers, *syn = lambda + nbuf, *b = syn + nbuf, *t = b + nbuf;
	u16 *omega = t + nbuf, *root = omega + nbuf, *reg = root + nbuf, *loc = reg + nbuf;
	int deg_lambda, el, deg_omega, i, j, r, k, count = 0;
	u16 q, tmp, num1, num2, den, discr_r, syn_error;
	int pad = nn - nroots - len;

	if (pad < 0 || pad >= nn - nroots)
		return -ERANGE;
	if (no_eras < 0 || no_eras > nroots)
		return -EINVAL;

	auto symbol = [&](int pos) -> u16 {
		return pos < len ? (u16)((((u16)data[pos]) ^ invmsk) & msk) : (u16)(par[pos - len] & msk);
	};

	if (s) {
		syn_error = 0;
		for (i = 0; i < nroots; i++) {
			syn_error |= s[i];
			syn[i] = index_of[s[i] & msk];
		}
	} else {
		for (i = 0; i < nroots; i++)
			syn[i] = symbol(0);
		// Horner's rule: multiply each syndrome by its root, then add the next symbol. A zero
		// syndrome skips the product because zero has no real log.
		for (j = 1; j < len + nroots; j++) {
			u16 sym = symbol(j);
			for (i = 0; i < nroots; i++) {
				if (syn[i] == 0)
					syn[i] = sym;
				else
					syn[i] = sym ^ alpha_to[rs_modnn(rs, index_of[syn[i]] + (fcr + i) * prim)];
			}
		}
		syn_error = 0;
		for (i = 0; i < nroots; i++) {
			syn_error |= syn[i];
			syn[i] = index_of[syn[i]];
		}
	}
	if (!syn_error)
		return 0;

	memset(&lambda[1], 0, (size_t)nroots * sizeof(lambda[0]));
	lambda[0] = 1;
	if (no_eras > 0) {
		// The erasure locator seeds the error locator.
		lambda[1] = alpha_to[rs_modnn(rs, prim * (nn - 1 - (eras_pos[0] + pad)))];
		for (i = 1; i < no_eras; i++) {
			u16 u = (u16)rs_modnn(rs, prim * (nn - 1 - (eras_pos[i] + pad)));
			// Multiplies by one more erasure factor in place, from the top down so that lambda[j -
			// 1] is still the old value.
			for (j = i + 1; j > 0; j--) {
				tmp = index_of[lambda[j - 1]];
				if (tmp != nn)
					lambda[j] ^= alpha_to[rs_modnn(rs, u + tmp)];
			}
		}
	}
	for (i = 0; i < nroots + 1; i++)
		b[i] = index_of[lambda[i]];

	// Erasures use up one syndrome each, unknown errors two. With nroots = 16 and 4 erasures, r
	// runs from 5 to 16, leaving room for 6 errors.
	r = no_eras;
	el = no_eras;
	while (++r <= nroots) {
		discr_r = 0;
		for (i = 0; i < r; i++) {
			if (lambda[i] != 0 && syn[r - i - 1] != nn)
				discr_r ^= alpha_to[rs_modnn(rs, index_of[lambda[i]] + syn[r - i - 1])];
		}
		discr_r = index_of[discr_r];
		// No discrepancy: lambda already predicts this syndrome, so only b is shifted.
		if (discr_r == nn) {
			memmove(&b[1], b, (size_t)nroots * sizeof(b[0]));
			b[0] = (u16)nn;
		} else {
			t[0] = lambda[0];
			for (i = 0; i < nroots; i++) {
				if (b[i] != nn)
					t[i + 1] = lambda[i + 1] ^ alpha_to[rs_modnn(rs, discr_r + b[i])];
				else
					t[i + 1] = lambda[i + 1];
			}
			// When the locator has to lengthen, b takes the old lambda divided by the discrepancy.
			// That is why the new locator was built in t and is copied over lambda last.
			if (2 * el <= r + no_eras - 1) {
				el = r + no_eras - el;
				for (i = 0; i <= nroots; i++)
					b[i] = (lambda[i] == 0) ? (u16)nn
								: (u16)rs_modnn(rs, index_of[lambda[i]] - discr_r + nn);
			} else {
				memmove(&b[1], b, (size_t)nroots * sizeof(b[0]));
				b[0] = (u16)nn;
			}
			memcpy(lambda, t, nbuf * sizeof(t[0]));
		}
	}

	deg_lambda = 0;
	for (i = 0; i < nroots + 1; i++) {
		lambda[i] = index_of[lambda[i]];
		if (lambda[i] != nn)
			deg_lambda = i;
	}
	// Non-zero syndromes but no locator: more errors than the code can place.
	if (deg_lambda == 0)
		return -EBADMSG;

	// Chien search: the roots of the locator are the error positions.
	memcpy(&reg[1], &lambda[1], (size_t)nroots * sizeof(reg[0]));
	// Step i evaluates the locator at alpha^i by adding j to the log of term j, while k tracks the
	// matching symbol index, padding included.
	for (i = 1, k = iprim - 1; i <= nn; i++, k = rs_modnn(rs, k + iprim)) {
		q = 1;
		for (j = deg_lambda; j > 0; j--) {
			if (reg[j] != nn) {
				reg[j] = (u16)rs_modnn(rs, reg[j] + j);
				q ^= alpha_to[reg[j]];
			}
		}
		if (q != 0)
			continue;
		// A root in the shortened part of the block: not a real position.
		if (k < pad)
			return -EBADMSG;
		root[count] = (u16)i;
		loc[count] = (u16)k;
		if (++count == deg_lambda)
			break;
	}
	// Fewer roots than the degree means the locator fits no correctable error pattern.
	if (deg_lambda != count)
		return -EBADMSG;

	// The error evaluator omega(x) = s(x) * lambda(x) mod x^nroots, in index form.
	deg_omega = deg_lambda - 1;
	for (i = 0; i <= deg_omega; i++) {
		tmp = 0;
		for (j = i; j >= 0; j--) {
			if (syn[i - j] != nn && lambda[j] != nn)
				tmp ^= alpha_to[rs_modnn(rs, syn[i - j] + lambda[j])];
		}
		omega[i] = index_of[tmp];
	}

	// Forney: the error values, kept in b.
	for (j = count - 1; j >= 0; j--) {
		num1 = 0;
		for (i = deg_omega; i >= 0; i--) {
			if (omega[i] != nn)
				num1 ^= alpha_to[rs_modnn(rs, omega[i] + i * root[j])];
		}
		if (num1 == 0) {
			b[j] = 0;
			continue;
		}
		// root[j] is at most nn, so adding nn keeps the exponent from going negative when fcr is
		// 0.
		num2 = alpha_to[rs_modnn(rs, root[j] * (fcr - 1) + nn)];
		den = 0;
		// In characteristic 2 the derivative keeps only the odd coefficients of lambda, so i is
		// rounded down to even and lambda[i + 1] is read.
		for (i = min(deg_lambda, nroots - 1) & ~1; i >= 0; i -= 2) {
			if (lambda[i + 1] != nn)
				den ^= alpha_to[rs_modnn(rs, lambda[i + 1] + i * root[j])];
		}
		b[j] = alpha_to[rs_modnn(rs, index_of[num1] + index_of[num2] + nn - index_of[den])];
	}

	for (j = 0; j < count; j++) {
		int pos = loc[j] - pad;
		// With corr, data and par stay untouched. eras_pos then becomes an output and needs room
		// for up to nroots positions.
		if (corr) {
			corr[j] = b[j];
			if (eras_pos)
				eras_pos[j] = pos;
			continue;
		}
		if (!b[j])
			continue;
		if (pos < len)
			data[pos] ^= (u8)b[j];
		else if (par)
			par[pos - len] ^= b[j];
	}
	return count;
}
