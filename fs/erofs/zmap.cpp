// The logical-cluster index of compressed EROFS files: given a byte of the file, the
// compressed extent that holds it (its logical start and length, its physical block, and
// whether it is compressed at all). Files of the full layout keep one 8-byte entry per
// 4096-byte cluster; files of the compact layout pack 2 or 16 entries with one block
// address, so a head's block is counted from the pack's address.
#include "erofs_trace.h"
#include "internal.h"

#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/wait_bit.h>

// Given a byte offset in map->m_la, finds the extent around it and writes back its logical start,
// length, block address and flags. The path is z_erofs_map_blocks_iter, then
// z_erofs_do_map_blocks, which loads the index entry of the byte's cluster and, if no head at or
// before the byte lies there, walks back to one. Both layout loaders decode into the same
// z_erofs_maprecorder, so the walk does not depend on the layout. The index block last used stays
// referenced in map->mpage between calls, and the caller drops it when done. z_erofs_setup_inode
// must run first; a compact inode's header is read on its first mapping.
#define erofs_err(sb, fmt, ...) erofs_report_error(sb, __func__, fmt "\n", ##__VA_ARGS__)

namespace {

// Reads the map header of a compact-layout inode once.
int fill_inode_lazy(struct inode *inode)
{
	// The inited bit is the lock-free fast path and the BL_Z bit in the same word is a sleeping
	// lock for the first reader. A failure leaves the inited bit clear, so the next caller reads
	// the header again.
	struct erofs_inode *const vi = EROFS_I(inode);
	struct super_block *const sb = inode->i_sb;
	int err = 0;

	if (test_bit(EROFS_I_Z_INITED_BIT, &vi->flags)) {
		// Pairs with the barrier before set_bit below: whoever sees the bit also sees the z_
		// fields stored before it.
		smp_mb();
		return 0;
	}
	if (wait_on_bit_lock(&vi->flags, EROFS_I_BL_Z_BIT, TASK_KILLABLE))
		return -ERESTARTSYS;
	// Tested again under the bit lock, since another task may have filled the fields while this
	// one waited.
	if (!test_bit(EROFS_I_Z_INITED_BIT, &vi->flags)) {
		erofs_off_t pos = round_up(iloc(EROFS_SB(sb), vi->nid) + vi->inode_isize + vi->xattr_isize, 8);
		struct page *page = erofs_read_meta_block(sb, erofs_blknr(pos));
		if (IS_ERR(page)) {
			err = (int)PTR_ERR(page);
		} else {
			// 8-aligned and 8 bytes long: never across a block.
			const struct z_erofs_map_header *h =
				(const struct z_erofs_map_header *)((const u8 *)page_address(page) + erofs_blkoff(pos));
			vi->z_advise = le16_to_cpu(h->h_advise);
			vi->z_algorithmtype[0] = h->h_algorithmtype & 15;
			vi->z_algorithmtype[1] = h->h_algorithmtype >> 4;
			// The low three bits add to the block size's 12: a value of 0 gives 4096-byte
			// clusters, 1 gives 8192.
			vi->z_logical_clusterbits = EROFS_BLKSIZ_BITS + (h->h_clusterbits & 7);
			vi->z_physical_clusterbits[0] = vi->z_logical_clusterbits + ((h->h_clusterbits >> 3) & 3);
			vi->z_physical_clusterbits[1] = vi->z_logical_clusterbits + ((h->h_clusterbits >> 5) & 7);
			if (vi->z_algorithmtype[0] != 0) {
				erofs_report_error(sb, "fill_inode_lazy",
						   "unknown compression format %u for nid %llu, please upgrade kernel\n",
						   vi->z_algorithmtype[0], (unsigned long long)vi->nid);
				err = -EOPNOTSUPP;
			} else if (vi->z_physical_clusterbits[0] != EROFS_BLKSIZ_BITS) {
				erofs_report_error(sb, "fill_inode_lazy",
						   "unsupported physical clusterbits %u for nid %llu, please upgrade kernel\n",
						   vi->z_physical_clusterbits[0], (unsigned long long)vi->nid);
				err = -EOPNOTSUPP;
			} else {
				smp_mb__before_atomic();
				set_bit(EROFS_I_Z_INITED_BIT, &vi->flags);
			}
			unlock_page(page);
			put_page(page);
		}
	}
	// Orders the stores above before the lock bit clears; the barrier after it makes the clear
	// visible before wake_up_bit looks for waiters.
	smp_mb__before_atomic();
	clear_bit(EROFS_I_BL_Z_BIT, &vi->flags);
	smp_mb__after_atomic();
	wake_up_bit(&vi->flags, EROFS_I_BL_Z_BIT);
	return err;
}

// State of one look-up. The fields from lcn down describe the cluster loaded last, so after a
// successful walk they describe the extent's head.
struct z_erofs_maprecorder {
	struct inode *inode;
	struct erofs_map_blocks *map;
	// Points into map->mpage and is valid only while that page is held.
	const u8 *kaddr;
	unsigned long lcn;
	u8 type;
	u16 clusterofs;
	// For a non-head cluster, delta[0] is the distance in clusters back towards its head. Only the
	// full layout fills delta[1].
	u16 delta[2];
	// Set only by loading a head or plain cluster; a non-head entry leaves the old value in place.
	erofs_blk_t pblk;
};

// Keeps the metadata block holding the wanted entries mapped in the record.
int z_erofs_reload_indexes(struct z_erofs_maprecorder *m, erofs_blk_t eblk)
{
	struct super_block *const sb = m->inode->i_sb;
	struct erofs_map_blocks *const map = m->map;
	struct page *mpage = map->mpage;
	if (mpage) {
		// Neighbouring entries mostly share a block, so walks and repeated calls with the same map
		// usually end here without a read.
		if (mpage->index == eblk) {
			m->kaddr = (const u8 *)page_address(mpage);
			return 0;
		}
		put_page(mpage);
		map->mpage = nullptr;
	}
	mpage = erofs_read_meta_block(sb, eblk);
	if (IS_ERR(mpage)) {
		m->kaddr = nullptr;
		return (int)PTR_ERR(mpage);
	}
	// Only the lock is dropped. The reference moves to map->mpage and lasts until another block is
	// needed or the caller puts it.
	unlock_page(mpage);
	map->mpage = mpage;
	m->kaddr = (const u8 *)page_address(mpage);
	return 0;
}

erofs_off_t z_erofs_index_base(struct inode *inode)
{
	struct erofs_inode *const vi = EROFS_I(inode);
	return round_up(iloc(EROFS_SB(inode->i_sb), vi->nid) + vi->inode_isize + vi->xattr_isize, 8);
}

int legacy_load_cluster_from_disk(struct z_erofs_maprecorder *m, unsigned long lcn)
{
	struct inode *const inode = m->inode;
	struct erofs_inode *const vi = EROFS_I(inode);
	const erofs_off_t pos = z_erofs_index_base(inode) + sizeof(struct z_erofs_map_header) +
				Z_EROFS_VLE_LEGACY_HEADER_PADDING + (erofs_off_t)lcn * sizeof(struct z_erofs_vle_decompressed_index);
	int err = z_erofs_reload_indexes(m, erofs_blknr(pos));
	if (err)
		return err;
	m->lcn = lcn;
	const struct z_erofs_vle_decompressed_index *di =
		(const struct z_erofs_vle_decompressed_index *)(m->kaddr + erofs_blkoff(pos));
	unsigned int advise = le16_to_cpu(di->di_advise);
	unsigned int type = (advise >> Z_EROFS_VLE_DI_CLUSTER_TYPE_BIT) & ((1 << Z_EROFS_VLE_DI_CLUSTER_TYPE_BITS) - 1);
	switch (type) {
	case Z_EROFS_VLE_CLUSTER_TYPE_NONHEAD:
		// A non-head has no start offset; a full cluster size lies past every offset within the
		// cluster.
		m->clusterofs = (u16)(1 << vi->z_logical_clusterbits);
		m->delta[0] = le16_to_cpu(di->di_u.delta[0]);
		m->delta[1] = le16_to_cpu(di->di_u.delta[1]);
		break;
	case Z_EROFS_VLE_CLUSTER_TYPE_PLAIN:
	case Z_EROFS_VLE_CLUSTER_TYPE_HEAD:
		m->clusterofs = le16_to_cpu(di->di_clusterofs);
		m->pblk = le32_to_cpu(di->di_u.blkaddr);
		break;
	default:
		return -EOPNOTSUPP;
	}
	m->type = (u8)type;
	return 0;
}

// An entry is lobits bits of value with two type bits above it, starting at any bit. Four bytes
// are enough: a shift of at most 7 plus a 14- or 16-bit entry stays under 32 bits.
unsigned int decode_compactedbits(unsigned int lobits, unsigned int lomask, const u8 *in, unsigned int pos, u8 *type)
{
	const u8 *p = in + pos / 8;
	u32 v = (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
	v >>= pos & 7;
	*type = (u8)((v >> lobits) & 3);
	return v & lomask;
}

int unpack_compacted_index(struct z_erofs_maprecorder *m, unsigned int amortizedshift, unsigned int eofs)
{
	struct erofs_inode *const vi = EROFS_I(m->inode);
	const unsigned int lclusterbits = vi->z_logical_clusterbits;
	const unsigned int lomask = (1u << lclusterbits) - 1;
	const unsigned int vcnt = amortizedshift == 1 ? 16 : 2;
	const unsigned int packsize = vcnt << amortizedshift;
	// The pack's last four bytes are the block address and the rest is split evenly: (32 - 4) * 8
	// / 16 = 14 bits for 2-byte entries, (8 - 4) * 8 / 2 = 16 bits for 4-byte ones.
	const unsigned int encodebits = ((vcnt << amortizedshift) - sizeof(__le32)) * 8 / vcnt;
	// Rounding within the block finds the pack only because packs are aligned to their own size,
	// which also keeps each one inside a single block.
	const unsigned int base = eofs / packsize * packsize;
	const u8 *in = m->kaddr + base;
	int i = (int)((eofs - base) >> amortizedshift);
	u8 type;

	unsigned int lo = decode_compactedbits(lclusterbits, lomask, in, encodebits * (unsigned int)i, &type);
	m->type = type;
	if (type == Z_EROFS_VLE_CLUSTER_TYPE_NONHEAD) {
		m->clusterofs = (u16)(1 << lclusterbits);
		if ((unsigned int)i + 1 != vcnt) {
			m->delta[0] = (u16)lo;
			return 0;
		}
		// The last entry of a pack holds the distance to the next head: the distance
		// back comes from the entry before it.
		lo = decode_compactedbits(lclusterbits, lomask, in, encodebits * (unsigned int)(i - 1), &type);
		// If the entry before is itself a head, the distance back is 1; otherwise it is one more
		// than that entry's own.
		if (type != Z_EROFS_VLE_CLUSTER_TYPE_NONHEAD)
			lo = 0;
		m->delta[0] = (u16)(lo + 1);
		return 0;
	}
	m->clusterofs = (u16)lo;
	m->delta[0] = 0;
	// A head's block: one past the pack's address for each head before it in the pack.
	unsigned int nblk = 1;
	// Each non-head jumps straight to its head, which is counted on landing. For a head at i = 3
	// with entry 2 a non-head of distance 1 and entries 0 and 1 heads, nblk ends at 3. A jump
	// below 0 reaches a head in an earlier pack, which is not counted.
	while (i > 0) {
		--i;
		lo = decode_compactedbits(lclusterbits, lomask, in, encodebits * (unsigned int)i, &type);
		if (type == Z_EROFS_VLE_CLUSTER_TYPE_NONHEAD)
			i -= (int)lo;
		if (i >= 0)
			++nblk;
	}
	in += packsize - sizeof(__le32);
	m->pblk = ((u32)in[0] | (u32)in[1] << 8 | (u32)in[2] << 16 | (u32)in[3] << 24) + nblk;
	return 0;
}

int compacted_load_cluster_from_disk(struct z_erofs_maprecorder *m, unsigned long lcn)
{
	struct inode *const inode = m->inode;
	struct erofs_inode *const vi = EROFS_I(inode);
	const erofs_off_t ebase = z_erofs_index_base(inode) + sizeof(struct z_erofs_map_header);
	const u64 totalidx = DIV_ROUND_UP((u64)inode->i_size, EROFS_BLKSIZ);

	// Only 4096-byte logical clusters are packed.
	if (vi->z_logical_clusterbits != EROFS_BLKSIZ_BITS)
		return -EOPNOTSUPP;
	if (lcn >= totalidx)
		return -EINVAL;
	m->lcn = lcn;
	// 4-byte entries up to the first 32-byte boundary.
	u64 compacted_4b_initial = (32 - ebase % 32) / 4;
	if (compacted_4b_initial == 32 / 4)
		compacted_4b_initial = 0;
	u64 compacted_2b = 0;
	if ((vi->z_advise & Z_EROFS_ADVISE_COMPACTED_2B) && compacted_4b_initial < totalidx)
		compacted_2b = (totalidx - compacted_4b_initial) / 16 * 16;

	// Three runs follow each other: 4-byte entries, 2-byte entries in whole packs of 16, then
	// 4-byte entries again. With 49 clusters and 6 initial entries, 32 are 2-byte and 11 remain;
	// cluster 40 is then the third of the last run, at ebase + 24 + 64 + 8.
	erofs_off_t pos = ebase;
	unsigned int amortizedshift;
	u64 idx = lcn;
	if (idx < compacted_4b_initial) {
		amortizedshift = 2;
	} else {
		pos += compacted_4b_initial * 4;
		idx -= compacted_4b_initial;
		if (idx < compacted_2b) {
			amortizedshift = 1;
		} else {
			pos += compacted_2b * 2;
			idx -= compacted_2b;
			amortizedshift = 2;
		}
	}
	pos += idx << amortizedshift;
	int err = z_erofs_reload_indexes(m, erofs_blknr(pos));
	if (err)
		return err;
	return unpack_compacted_index(m, amortizedshift, erofs_blkoff(pos));
}

int z_erofs_load_cluster_from_disk(struct z_erofs_maprecorder *m, unsigned long lcn)
{
	const unsigned int datamode = EROFS_I(m->inode)->datalayout;
	if (datamode == EROFS_INODE_FLAT_COMPRESSION_LEGACY)
		return legacy_load_cluster_from_disk(m, lcn);
	if (datamode == EROFS_INODE_FLAT_COMPRESSION)
		return compacted_load_cluster_from_disk(m, lcn);
	return -EINVAL;
}

// Walks back from m->lcn to the head of its extent. A walk instead of a recursion: the
// distances come from the disk, and a chain of them is as long as the file.
int z_erofs_extent_lookback(struct z_erofs_maprecorder *m, unsigned int lookback_distance)
{
	struct erofs_inode *const vi = EROFS_I(m->inode);
	struct erofs_map_blocks *const map = m->map;
	const unsigned int lclusterbits = vi->z_logical_clusterbits;
	for (;;) {
		unsigned long lcn = m->lcn;
		// Checked before subtracting, as lcn is unsigned and a distance past the file's start
		// would wrap.
		if (lcn < lookback_distance) {
			erofs_report_error(m->inode->i_sb, "vle_extent_lookback", "bogus lookback distance @ nid %llu\n",
					   (unsigned long long)vi->nid);
			return -EFSCORRUPTED;
		}
		lcn -= lookback_distance;
		int err = z_erofs_load_cluster_from_disk(m, lcn);
		if (err)
			return err;
		switch (m->type) {
		case Z_EROFS_VLE_CLUSTER_TYPE_NONHEAD:
			// A zero distance would load the same cluster forever; refusing it makes lcn fall on
			// each round, so the loop ends.
			if (!m->delta[0]) {
				erofs_report_error(m->inode->i_sb, "vle_extent_lookback",
						   "invalid lookback distance 0 @ nid %llu\n", (unsigned long long)vi->nid);
				return -EFSCORRUPTED;
			}
			lookback_distance = m->delta[0];
			continue;
		case Z_EROFS_VLE_CLUSTER_TYPE_PLAIN:
			map->m_flags &= ~EROFS_MAP_ZIPPED;
			[[fallthrough]];
		case Z_EROFS_VLE_CLUSTER_TYPE_HEAD:
			map->m_la = ((erofs_off_t)lcn << lclusterbits) | m->clusterofs;
			return 0;
		default:
			erofs_report_error(m->inode->i_sb, "vle_extent_lookback", "unknown type %u @ lcn %lu of nid %llu\n",
					   m->type, lcn, (unsigned long long)vi->nid);
			return -EOPNOTSUPP;
		}
	}
}

int z_erofs_do_map_blocks(struct inode *inode, struct erofs_map_blocks *map);

} // namespace

extern "C" {

// The caller passes the byte in map->m_la, which is overwritten with the extent's start. The flags
// reach only the trace points.
int z_erofs_map_blocks_iter(struct inode *inode, struct erofs_map_blocks *map, int flags)
{
	trace_z_erofs_map_blocks_iter_enter(inode, map, (unsigned int)flags);
	int err = z_erofs_do_map_blocks(inode, map);
	trace_z_erofs_map_blocks_iter_exit(inode, map, (unsigned int)flags, err);
	return err;
}

int z_erofs_setup_inode(struct inode *inode)
{
	struct erofs_inode *const vi = EROFS_I(inode);
	if (vi->datalayout == EROFS_INODE_FLAT_COMPRESSION_LEGACY) {
		// The full layout has no header: fixed parameters.
		vi->z_advise = 0;
		vi->z_algorithmtype[0] = 0;
		vi->z_algorithmtype[1] = 0;
		vi->z_logical_clusterbits = EROFS_BLKSIZ_BITS;
		vi->z_physical_clusterbits[0] = vi->z_logical_clusterbits;
		vi->z_physical_clusterbits[1] = vi->z_logical_clusterbits;
		// Makes fill_inode_lazy return at once, so it never looks for a header in this layout.
		set_bit(EROFS_I_Z_INITED_BIT, &vi->flags);
	}
	inode->i_mapping->a_ops = &z_erofs_vle_normalaccess_aops;
	return 0;
}

} // extern "C"

namespace {

int z_erofs_do_map_blocks(struct inode *inode, struct erofs_map_blocks *map)
{
	struct erofs_inode *const vi = EROFS_I(inode);
	struct z_erofs_maprecorder m = {};
	m.inode = inode;
	m.map = map;
	int err = 0;

	// Past the end of the file nothing is mapped: for size 10000 and byte 10500, m_la becomes
	// 10000 and m_llen 501, which still covers the byte.
	if (map->m_la >= (erofs_off_t)inode->i_size) {
		map->m_llen = map->m_la + 1 - (erofs_off_t)inode->i_size;
		map->m_la = (erofs_off_t)inode->i_size;
		map->m_flags = 0;
		return 0;
	}
	err = fill_inode_lazy(inode);
	if (err)
		return err;

	const unsigned int lclusterbits = vi->z_logical_clusterbits;
	const unsigned long lcn = (unsigned long)(map->m_la >> lclusterbits);
	const unsigned int endoff = (unsigned int)(map->m_la & ((1u << lclusterbits) - 1));
	err = z_erofs_load_cluster_from_disk(&m, lcn);
	if (err)
		return err;

	map->m_flags = EROFS_MAP_ZIPPED; // by default compressed
	// Without a later head in this cluster the length is counted only to the cluster's end, though
	// the extent may run further.
	erofs_off_t end = ((erofs_off_t)lcn + 1) << lclusterbits;
	switch (m.type) {
	case Z_EROFS_VLE_CLUSTER_TYPE_PLAIN:
		// A plain head says nothing about bytes before its offset; for those the walk back decides
		// the flag.
		if (endoff >= m.clusterofs)
			map->m_flags &= ~EROFS_MAP_ZIPPED;
		[[fallthrough]];
	case Z_EROFS_VLE_CLUSTER_TYPE_HEAD:
		if (endoff >= m.clusterofs) {
			map->m_la = ((erofs_off_t)lcn << lclusterbits) | m.clusterofs;
			break;
		}
		// The byte lies before this cluster's head: it belongs to the extent before.
		if (!lcn) {
			erofs_report_error(inode->i_sb, "z_erofs_map_blocks_iter", "invalid logical cluster 0 at nid %llu\n",
					   (unsigned long long)vi->nid);
			map->m_flags = 0;
			return -EFSCORRUPTED;
		}
		// This head bounds the earlier extent exactly, hence the full-mapped flag. For byte 8200
		// with cluster 2's head at offset 100, end is 8292; if cluster 1's head is at offset 500,
		// m_la becomes 4596 and m_llen 3696.
		end = ((erofs_off_t)lcn << lclusterbits) | m.clusterofs;
		map->m_flags |= EROFS_MAP_FULL_MAPPED;
		m.delta[0] = 1;
		[[fallthrough]];
	case Z_EROFS_VLE_CLUSTER_TYPE_NONHEAD:
		err = z_erofs_extent_lookback(&m, m.delta[0]);
		if (err) {
			map->m_flags = 0;
			return err;
		}
		break;
	default:
		erofs_report_error(inode->i_sb, "z_erofs_map_blocks_iter", "unknown type %u @ offset %llu of nid %llu\n",
				   m.type, (unsigned long long)map->m_la, (unsigned long long)vi->nid);
		map->m_flags = 0;
		return -EOPNOTSUPP;
	}
	map->m_llen = end - map->m_la;
	map->m_plen = 1ull << vi->z_physical_clusterbits[0];
	map->m_pa = blknr_to_addr(m.pblk);
	map->m_flags |= EROFS_MAP_MAPPED;
	return 0;
}

} // namespace
