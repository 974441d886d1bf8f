// The rule for GDBM's memory map, which _brimbal and the brimbal package's
// companion module apply alike to every file they open for writing.

#ifndef BRIMBAL_MAP_H
#define BRIMBAL_MAP_H

#include "brimbal_error.h"

#include <cstdint>
#include <cstring>

#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

#include <gdbm.h>

namespace brimbal {

// GDBM's memory map: whether a write through it can fault.
//
// A page of a shared map that needs a new block when it is first written is
// given one at the fault; a file system with none left answers with SIGBUS,
// which kills the process.  GDBM grows its file with write(2), so on most
// file systems every page it writes through the map already has its block.
// Not where blocks are copied on write: every overwrite there needs a new
// one, as does a block that the file shares with another (a reflinked copy).

#ifdef __linux__
// Whether any extent of the file open as `fd` is shared with another file.
// An answer the file system refuses to give counts as shared.
inline bool has_shared_extent(int fd) noexcept
{
    constexpr unsigned batch = 32;
    alignas(struct fiemap) unsigned char
        storage[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)];
    auto *map = reinterpret_cast<struct fiemap *>(storage);
    std::uint64_t start = 0;
    for (;;) {
        std::memset(storage, 0, sizeof storage);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = batch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            return true;
        }
        if (map->fm_mapped_extents == 0) {
            return false;
        }
        for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
            const struct fiemap_extent &extent = map->fm_extents[i];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
                return true;
            }
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                return false;
            }
        }
        const struct fiemap_extent &last = map->fm_extents[map->fm_mapped_extents - 1];
        // An answer that does not move on cannot be told either.
        if (last.fe_logical + last.fe_length <= start) {
            return true;
        }
        start = last.fe_logical + last.fe_length;
    }
}
#endif

// Whether a write through a shared map of the file open as `fd` could fault
// for want of room: on Btrfs, bcachefs and ZFS always, on XFS where the file
// shares blocks.  A file system that cannot be told counts as one that can.
inline bool map_can_fault(int fd) noexcept
{
#ifdef __linux__
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) {
        return true;
    }
    switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0x9123683e:  // Btrfs
    case 0xca451a4e:  // bcachefs
    case 0x2fc12fc1:  // ZFS
        return true;
    case 0x58465342:  // XFS
        return has_shared_extent(fd);
    default:
        return false;
    }
#else
    (void)fd;
    return false;
#endif
}

// Turns the map of a writer's file off where a write through it could
// fault; never on, so that a map turned off by other means stays off.
// Returns false with errno (or 0, and gdbm_errno) telling why: turning it
// off flushes the file first, and a failed flush fails no call (see
// recorded_damage).
inline bool drop_map_where_it_can_fault(GDBM_FILE handle) noexcept
{
    int off = 0;
    if (!map_can_fault(gdbm_fdesc(handle))) {
        return true;
    }
    if (gdbm_setopt(handle, GDBM_SETMMAP, &off, sizeof off) != 0) {
        errno = errno_of_gdbm();
        return false;
    }
    return !recorded_damage(handle);
}

}  // namespace brimbal

#endif
