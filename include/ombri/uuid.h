/* 128-bit identifiers: uuid_t in the big-endian field order file systems store, guid_t in
 * the EFI order whose first three fields are little-endian. */
#ifndef OMBRI_UUID_H
#define OMBRI_UUID_H

#include <ombri/types.h>
#include <ombri/string.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

typedef struct {
	u8 b[UUID_SIZE];
} uuid_t;

typedef struct {
	u8 b[UUID_SIZE];
} guid_t;
static_assert(sizeof(uuid_t) == 16 && sizeof(guid_t) == 16, "16 bytes");

__BEGIN_DECLS
extern const uuid_t uuid_null;
extern const guid_t guid_null;
extern const u8 uuid_index[UUID_SIZE];
extern const u8 guid_index[UUID_SIZE];
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *u);
bool __must_check uuid_is_valid(const char *uuid);
int __must_check uuid_parse(const char *uuid, uuid_t *u);
int __must_check guid_parse(const char *uuid, guid_t *u);
__END_DECLS

static inline bool uuid_equal(const uuid_t *a, const uuid_t *b) { return memcmp(a, b, sizeof(uuid_t)) == 0; }
static inline bool guid_equal(const guid_t *a, const guid_t *b) { return memcmp(a, b, sizeof(guid_t)) == 0; }
static inline bool uuid_is_null(const uuid_t *u) { return uuid_equal(u, &uuid_null); }
static inline bool guid_is_null(const guid_t *g) { return guid_equal(g, &guid_null); }
static inline void uuid_copy(uuid_t *dst, const uuid_t *src) { memcpy(dst, src, sizeof(uuid_t)); }
static inline void guid_copy(guid_t *dst, const guid_t *src) { memcpy(dst, src, sizeof(guid_t)); }

#endif
