// Checks of the addresses and counts a heap image's native-variable block
// and collector record bring back, before anything follows them. The
// checksum finds damage, not a file made to pass it (or one that carries
// none), so a damaged word would otherwise be followed into memory that is
// not there.
#pragma once

#include "runtime/gc/heap_reservation.h"
#include "runtime/load/image_file.h"

namespace image_file {

// Once the block is restored and the native heap read back: the
// thread-record lists, the free lists and the lisp-static registry lie in
// the native heap, the words that name places of the Lisp heap lie in the
// saved one (a cons page at a page's start), new space is laid out as the
// collector lays it out, the root-set bitmap covers the heap, and every
// word of the collector's record is held to its rule (the words only a
// collection sets are 0). False when any does not.
bool restoredWordsInside(const heap_descriptor& savedLisp, const heap_descriptor& native);

// Once the Lisp heap's areas are in place, `offset` bytes above where they
// were saved (as are the addresses of `table`): the old areas form one chain
// inside the saved heap, oldest first, ending at the newest and as long as
// GsOldAreaCt, each laid out as the collector lays areas out and loaded
// from the file, as is the allocation semispace; every word naming an area
// names one of the chain; the sysvector and code-vector chains lie in the
// semispace and end at their tails. False when they do not.
bool oldAreasInside(const heap_descriptor& savedLisp, uint32_t offset,
                    const image_area_table& table);

}  // namespace image_file
