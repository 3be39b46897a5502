// What a power cut leaves of a file system, for the power-cut tests: the
// preloaded shim (power_cut_shim.c) records, at each sync a program makes,
// the bytes of a synced file and the entries of a synced directory in a
// state directory; after the cut, build_image makes a tree as a crash could
// have left it from those records and the files as the killed programs
// left them. Never part of the product.
//
// The state directory holds "counter" (the steps made so far, shared by
// every process the shim is loaded in), "steps" (one line per step: its
// number, pid and call), "data/INODE" (a file's bytes at its last sync) and
// "dirs/INODE" (a directory's entries at its last sync).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/power_cut_env.h"


namespace power_cut {

// Records the bytes of the regular file, or the entries of the directory,
// open as fd: what a sync of it makes durable. False on failure.
bool capture_fd(const std::string& state, int fd);
// Records every file and directory under root: what a sync of its whole
// file system makes durable.
bool capture_tree(const std::string& state, const std::string& root);

// Which directory entries survive the cut: those of each directory's last
// sync, or those the programs left.
enum class Names { SYNCED, LEFT };
// Which bytes of a file survive: those of its last sync (none for a file
// never synced), those the programs left, or those of its last sync with
// the first 4 096-byte block the programs changed since written whole.
enum class Data { SYNCED, LEFT, TORN };

// Makes dest (which must not exist) the tree that left (the tree as the
// programs left it, moved aside with its inodes kept) would be after a cut
// with the records of state; mode and owners are kept. The file whose
// inode is only_left (when not 0) keeps the bytes the programs left
// whatever data says. False with why.
bool build_image(const std::string& state, const std::string& left, const std::string& dest, Names names,
                 Data data, std::string* why, uint64_t only_left = 0);
// Inodes of the files in left that were synced once and hold other bytes
// now: files rewritten in place, whose writes may reach the disk in any
// order against each other's.
std::vector<uint64_t> rewritten_since_sync(const std::string& state, const std::string& left);
// Copies the tree src to dest (which must not exist) with modes, owners,
// links and hard links.
bool copy_tree(const std::string& src, const std::string& dest, std::string* why);

}  // namespace power_cut
