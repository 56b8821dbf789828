// The portable ChaCha permutation and the two functions built on it.
#include <ombri/crypto/chacha.h>
#include <ombri/kernel.h>
#include <ombri/rotate.h>
#include <ombri/unaligned.h>

namespace {

// Mixes a 16-word state with add, rotate and XOR steps, and derives either a 64-byte keystream
// block or eight output words from it. Both callers permute a copy; only chacha_block changes the
// state itself.
inline void quarter_round(u32 *x, int a, int b, int c, int d)
{
	x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
	x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
	x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
	x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
}

void chacha_permute(u32 *x, int nrounds)
{
	WARN_ON_ONCE(nrounds != 20 && nrounds != 12);

	for (int i = 0; i < nrounds; i += 2) {
		quarter_round(x, 0, 4, 8, 12);
		quarter_round(x, 1, 5, 9, 13);
		quarter_round(x, 2, 6, 10, 14);
		quarter_round(x, 3, 7, 11, 15);

		// The first four calls mix columns and these four mix diagonals, which is why i advances
		// by two rounds.
		quarter_round(x, 0, 5, 10, 15);
		quarter_round(x, 1, 6, 11, 12);
		quarter_round(x, 2, 7, 8, 13);
		quarter_round(x, 3, 4, 9, 14);
	}
}

} // namespace

void chacha_block(u32 *state, u8 *stream, int nrounds)
{
	u32 x[16];

	for (int i = 0; i < 16; i++)
		x[i] = state[i];
	chacha_permute(x, nrounds);
	for (int i = 0; i < 16; i++)
		put_unaligned_le32(x[i] + state[i], stream + 4 * i);
	// Moves the block counter on for the next call; it wraps to 0 without a carry into state[13].
	state[12]++;
}

void hchacha_block(const u32 *state, u32 *out, int nrounds)
{
	u32 x[16];

	for (int i = 0; i < 16; i++)
		x[i] = state[i];
	chacha_permute(x, nrounds);
	for (int i = 0; i < 4; i++) {
		out[i] = x[i];
		out[i + 4] = x[i + 12];
	}
}
