// Checks of the restored native variables (restored_variables.h). Each reads
// only memory that a check before it has shown to be there.

#include "runtime/load/restored_variables.h"

#include <cstdint>

#include "runtime/gc/gc_data_record.h"
#include "runtime/gc/gc_state.h"
#include "runtime/gc/heap_layout.h"
#include "runtime/gc/lispstatic.h"
#include "runtime/gc/native_heap.h"
#include "runtime/load/image_file.h"
#include "runtime/os/thread_registry.h"
#include "runtime/os/thread_storage.h"
#include "runtime/rs/thread_record.h"

namespace {

namespace tr = lisp::thread_record;

uint32_t placeOf(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// [from, from + bytes) lies in the heap's used part.
bool insideRange(uint64_t from, uint64_t bytes, const heap_descriptor& heap) {
  return from >= heap.base && from + bytes <= heap.brk;
}
// A cons page: 0, or the start of a page inside the heap's used part.
bool zeroOrPageInside(uint32_t address, const heap_descriptor& heap) {
  return address == 0 || (address % gc::kPageBytes == 0 && insideRange(address, 1, heap));
}
// A boundary of new space: within the heap, at its break, or 0 (a record
// that lays out no collector, as in an image made from the format alone).
bool boundaryInside(uint32_t address, const heap_descriptor& heap) {
  return address == 0 || (address >= heap.base && address <= heap.brk);
}

// A list of thread records through their chain links: every record whole in
// the native heap, and no more of them than the registry can hold.
bool recordListInside(uint32_t* head, const heap_descriptor& native) {
  constexpr uint32_t kRecordBytes = 4 * tr::kRecordWords;
  uint32_t count = 0;
  for (uint32_t* record = head; record; record = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(
                                            lisp::registry::word(record, tr::kChainLink)))) {
    if (count++ == lisp::registry::kMostRecords) return false;
    if (!insideRange(placeOf(record), kRecordBytes, native)) return false;
  }
  return true;
}

// Each size class's free list of the native heap: every block header in the
// heap's used part, ending within as many steps as blocks could fit.
bool freeListsInside(const heap_descriptor& native) {
  const uint32_t mostBlocks = (native.brk - native.base) / native_heap::kHeaderBytes;
  for (const uint32_t first : nextf) {
    uint32_t steps = 0;
    for (uint32_t block = first; block != 0;
         block = *reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(block))) {
      if (steps++ == mostBlocks) return false;
      if (!insideRange(block, native_heap::kHeaderBytes, native)) return false;
    }
  }
  return true;
}

// The native heap's water marks, which bound what is taken for one of its
// blocks: unset (0), or low <= high within the heap's used part.
bool waterMarksInside(const heap_descriptor& native) {
  if (malloc_low_water == 0) return true;
  return malloc_low_water >= native.base && malloc_low_water <= malloc_high_water &&
         malloc_high_water <= native.brk;
}

// The lisp-static registry: its block table and every block whole in the
// native heap, each entry in use naming an object there, the append
// position and the count within the table.
bool lispstaticRegistryInside(const heap_descriptor& native) {
  const uint64_t tableBytes = uint64_t{4} * lispstatic_block_blocks;
  if (tableBytes > uint64_t{native.reserved_end} - native.base) return false;
  if (first_lispstatic == 0) return Gslispstatic_count == 0;
  if (!insideRange(first_lispstatic, tableBytes, native)) return false;
  if (last_lispstatic >= lispstatic_block_blocks ||
      last_lispstatic_index > gc::kLispstaticEntries || Gslispstatic_count < 0 ||
      uint64_t(Gslispstatic_count) > uint64_t{lispstatic_block_blocks} * gc::kLispstaticEntries)
    return false;
  const auto* table = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(first_lispstatic));
  for (uint32_t i = 0; i < lispstatic_block_blocks; ++i) {
    if (table[i] == 0) continue;
    if (!insideRange(table[i], sizeof(gc::lispstatic_block), native)) return false;
    const auto* block =
        reinterpret_cast<const gc::lispstatic_block*>(static_cast<uintptr_t>(table[i]));
    if (block->count > gc::kLispstaticEntries) return false;
    for (const lisp::lispval entry : block->entries)
      if (entry != 0 &&
          !insideRange(lisp::objectAddress(entry) - gc::kPrefixBytes, gc::kPrefixBytes + 8, native))
        return false;
  }
  return true;
}

// The root-set bitmap lies whole in the native heap, or there is none (0)
// and it has no words, so that the barrier never marks it. Old areas need
// words (bitmapCoversTheHeap), and so a bitmap.
bool bitmapInside(const heap_descriptor& native) {
  if (setf_protect_bmap == nullptr) return setf_protect_bmap_size == 0;
  return insideRange(placeOf(setf_protect_bmap), uint64_t{4} * setf_protect_bmap_size, native);
}

// The root-set bitmap covers every page from the oldest area to the break.
bool bitmapCoversTheHeap(const heap_descriptor& savedLisp) {
  if (GsOldAreas == nullptr) return true;
  const uint64_t covered = uint64_t{32} * gc::kPageBytes * setf_protect_bmap_size;
  return gc::areaAddress(GsOldAreas) + covered >= savedLisp.brk;
}

// The allocation semispace as the collector laid it out: GsNewSemiSize
// bytes with its page map at its start and other objects after it, the
// scavenge-to semispace of the same size beside it, both inside new space,
// which lies inside the heap; the hidden and reserved bytes fit in it.
bool newSpaceLaidOut(const heap_descriptor& savedLisp) {
  const gc::GsNewArea& area = GsNewAllocationArea;
  const uint64_t semi = GsNewSemiSize;
  if (semi == 0) return area.start == 0 && area.end == 0;  // no collector laid out
  const uint64_t to = GsNewScavengeToArea;
  const auto inNewSpace = [&](uint64_t start) {
    return start % gc::kPageBytes == 0 && start >= GsNewFence && start + semi <= GsNewTop;
  };
  if (area.end - uint64_t{area.start} != semi || !inNewSpace(area.start) || !inNewSpace(to) ||
      (to < area.end && area.start < to + semi) || GsNewFence < savedLisp.base ||
      GsNewTop > savedLisp.brk || GsNewFenceLV != GsNewFence + lisp::kPointerBias)
    return false;
  if (GsNewPagemap != gc::biasedPagemapBase(area.start, area.start) ||
      GsNewOther1 != gc::roundUp(area.start + 4 * gc::pagemapWords(GsNewSemiSize), 8))
    return false;
  if (area.pageLowMark % gc::kPageBytes != 0 || area.pageLowMark < GsNewOther1 ||
      area.pageLowMark > area.end)
    return false;
  const auto consPageOrZero = [&](uint32_t page) {
    return page == 0 || (page >= area.pageLowMark && page < area.end);
  };
  if (!consPageOrZero(xxGsAllocConsPage)) return false;
  for (const uint32_t page : GsGenConsPage)
    if (!consPageOrZero(page)) return false;
  return uint64_t{GsNewReserve} + GsNewHidden <= semi;
}

// The cons page of the tenure catch-up, with its position inside it.
bool tenureCatchupInside() {
  const uint32_t page = GsTenureCatchupConsPage;
  return page == 0 || (GsTenureCatchupConsItem >= page &&
                       GsTenureCatchupConsItem <= uint64_t{page} + gc::kPageBytes);
}

// An old area's own words, as GsOldAreaSetsize lays them out and
// allocation keeps them: the page map right after the header, covering the
// area; other objects in [firstObject, frontier), cons pages in
// [lowestConsPage, end), the free bytes between; the scan marks among the
// objects; no hole chain outside a global collection.
bool areaLaidOut(uint32_t start, const gc::GsOldArea& area) {
  const uint64_t pagemapEnd =
      uint64_t{start} + sizeof(gc::GsOldArea) + 4 * uint64_t{gc::pagemapWords(area.end - start)};
  const auto amongObjects = [&](uint32_t mark) {
    return mark >= area.firstObject && mark <= area.frontier;
  };
  return area.size == area.end - start &&
         area.pagemapBase == gc::biasedPagemapBase(start + sizeof(gc::GsOldArea), start) &&
         area.firstObject >= pagemapEnd && area.firstObject <= area.frontier &&
         area.frontier <= area.lowestConsPage && area.lowestConsPage <= area.end &&
         (area.end - area.lowestConsPage) % gc::kPageBytes == 0 &&
         area.freeBytes == area.lowestConsPage - area.frontier &&
         amongObjects(area.rootScanLimit) && amongObjects(area.tenureCatchup) &&
         area.firstHole == 0 && area.holeCount == 0 && area.holeBytes == 0;
}

// [start, end) of the saved heap was loaded from the image: it lies inside
// one entry of the area table, whose addresses are now `offset` above.
bool loadedFromTheFile(uint32_t start, uint32_t end, uint32_t offset,
                       const image_area_table& table) {
  for (uint32_t i = 0; i < table.count; ++i) {
    const image_area_entry& e = table.entries[i];
    const uint64_t savedAt = uint32_t(e.address - offset);
    if (e.length != 0 && start >= savedAt && end <= savedAt + e.length) return true;
  }
  return false;
}

// A new-space chain of object prefixes linked through their first words:
// every member inside the allocation semispace, ending at its tail within
// as many steps as objects could fit, as long as `count` says when there is
// a count. An empty chain's tail is reset from its head by the record's
// restore. Read where the heap now lies, `offset` above.
bool chainInside(uint32_t head, uint32_t tail, const uint32_t* count, uint32_t offset) {
  constexpr uint32_t kSmallestObject = 16;  // prefix and header
  const gc::GsNewArea& semispace = GsNewAllocationArea;
  const uint32_t most = (semispace.end - semispace.start) / kSmallestObject;
  uint32_t length = 0;
  uint32_t last = 0;
  for (uint32_t prefix = head; prefix != 0;) {
    if (length++ == most) return false;
    if (prefix < semispace.start || uint64_t{prefix} + kSmallestObject > semispace.end)
      return false;
    last = prefix;
    if (prefix == tail) break;
    prefix = *reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(prefix + offset));
  }
  if (head != 0 && last != tail) return false;
  return count == nullptr || *count == length;
}

// The placeholder thread record, which a moved heap's relocation makes the
// restoring thread's own: none yet (0), or a whole record block in the
// native heap.
bool placeholderRecordInside(const heap_descriptor& native) {
  if (dummy_thread == 0) return true;
  return insideRange(placeOf(lisp::registry::rawRecord(dummy_thread)), tr::kRecordBlockBytes,
                     native);
}

// Words that name a cons page, or 0.
const uint32_t* const kConsPageWords[] = {&xxGsAllocConsPage, &GsOldConsPage,
                                          &GsTenureCatchupConsPage};
// Boundaries of new space.
const uint32_t* const kNewSpaceBoundaries[] = {&GsNewAllocationArea.start,
                                               &GsNewAllocationArea.end,
                                               &GsNewScavengeToArea,
                                               &GsNewFence,
                                               &GsNewTop,
                                               &GsNewOther1};
// Words that name an old area of the chain, or 0.
gc::GsOldArea* const* const kAreaWords[] = {&GsOldPageArea, &GsOldSmallOtherArea,
                                            &GsOldBigOtherArea, &GsOpenOldAreaFence,
                                            &GsTenureCatchupConsArea};

// What the restore holds each word of the collector's record to. Every
// word has a row: a word added to the record without one makes every
// restore refuse, so the record cannot grow past these checks unnoticed.
enum class Hold : uint8_t {
  Number,        // a parameter, count or statistic that addresses nothing
  WrittenFirst,  // scratch of a collection, set by it before it reads it
  Zero,          // non-zero only inside a collection or a packing, which never saves
  Checked,       // by one of the checks of restoredWordsInside or oldAreasInside
};
struct RecordRow {
  const void* variable;
  Hold hold;
};
constexpr Hold N = Hold::Number, W = Hold::WrittenFirst, Z = Hold::Zero, C = Hold::Checked;
const RecordRow kRecordRows[] = {
    {&setf_protect_bmap, C},                // inside the native heap, or 0 without words
    {&setf_protect_bmap_size, C},           // the bitmap whole there, covering the heap
    {&GsOldAreas, C},                       // the area chain
    {&GsLastOldArea, C},                    // its newest area
    {&GsOldAreaCt, C},                      // its length
    {&GsAgingArea, Z},                      // named only inside a scavenge
    {&GsAgingAreaSize, W},                  // set with the aging area
    {&GsOldPageArea, C},                    // an area of the chain
    {&GsOldConsPage, C},                    // a page of the heap
    {&GsOldSmallOtherArea, C},              // an area of the chain
    {&GsOldBigOtherArea, C},                // an area of the chain
    {&GsNewAllocationArea.start, C},        // new space's layout
    {&GsNewAllocationArea.end, C},          // new space's layout
    {&GsNewSemiSize, C},                    // new space's layout
    {&GsNewScavengeToArea, C},              // new space's layout
    {&GsNewFence, C},                       // new space's layout
    {&GsNewFenceLV, C},                     // the fence + 16
    {&GsNewTop, C},                         // new space's layout
    {&GsNewReserve, C},                     // fits in a semispace
    {&GsNewHidden, C},                      // fits in a semispace
    {&GsNewAllocationArea.pageLowMark, C},  // a page of the semispace
    {&xxGsAllocConsPage, C},                // a cons page of the semispace
    {&GsNewOther1, C},                      // where the semispace's page map ends
    {&GsNewPagemap, C},                     // the semispace's page map
    {&GsMinFreeOldOther, N},
    {&GsMinFreeOldSyms, N},
    {&GsMinFreeNewOther, N},
    {&GsMinFreeNewPageSpace, N},
    {&GsMinFreeNewPercent, N},
    {&GsExpFreeNewPercent, N},
    {&GsExpFreeOldPercent, N},
    {&GsNewExpansion, N},
    {&GsOldExpansion, N},
    {&GsConsTenuresWaiting, N},
    {&GsOtherTenuresWaiting, N},
    {&GsNewQuantum, N},
    {&GsCtlFlags, N},
    {&GsWeakChain, Z},   // emptied by the collection that built it
    {&GsFinlzChain, Z},  // emptied by the collection that built it
    {&GsCodeTree, W},    // built from the code-vector chain
    {&GsTenureLimit, N},
    {&GsGenSpread, N},
    {&GsCCPCons, W},  // the copy catch-up's position
    {&GsCCPQueue, W},
    {&GsCCICons, W},
    {&GsCCOther, W},
    {&GsTenureCatchupConsArea, C},  // an area of the chain
    {&GsTenureCatchupConsPage, C},  // a page of the heap
    {&GsTenureCatchupConsItem, C},  // inside that page
    {&GSTCACons, W},                // the tenure catch-up's position
    {&GSTCPCons, W},
    {&GSTCICons, W},
    {&GsOldBitMapSize, N},
    {&GsBitMapArea, Z},  // the global collection's mark bitmap
    {&GsPMVO, N},
    {&GsPMS, N},
    {&GsPMPfx, N},
    {&GsInGlobalGc, Z},
    {&GsUT, N},
    {&GsOldAreaType, N},
    {&GsOpenOldAreaFence, C},  // an area of the chain
    {&GsRecentTenures, N},
    {&GsOldShrinkage, Z},  // set by a packing for its closing scavenge
    {&GsNewShrinkage, Z},
    {&GsSVC_tail, C},  // the sysvector chain
    {&GsSVC_head, C},
    {&GsCVC_tail, C},  // the code-vector chain
    {&GsCVC_head, C},
    {&GsCVC_count, C},         // its length
    {&Gslispstatic_count, C},  // the lisp-static registry
    {&Gslispstatic_min, N},    // bounds a search; the entries are checked
    {&Gslispstatic_max, N},
    {&first_lispstatic, C},
    {&last_lispstatic, C},
    {&last_lispstatic_index, C},
    {&lispstatic_block_blocks, C},
};

// The generations' cons pages: each a page of the heap, or 0.
constexpr RecordRow kGenerationConsPageRow{nullptr, C};

// The row of a record word, or null.
const RecordRow* rowOf(const void* variable) {
  for (const RecordRow& row : kRecordRows)
    if (row.variable == variable) return &row;
  for (const uint32_t& page : GsGenConsPage)
    if (variable == &page) return &kGenerationConsPageRow;
  return nullptr;
}

// Every word of the record has a row, and the words held to 0 are.
bool recordWordsHeld() {
  for (const gc::GcDataWord& word : gc::kGcDataWordsTable) {
    if (word.variable == nullptr) continue;
    const RecordRow* row = rowOf(word.variable);
    if (row == nullptr) return false;
    if (row->hold == Hold::Zero && *static_cast<const uint32_t*>(word.variable) != 0) return false;
  }
  return true;
}

}  // namespace

namespace image_file {

bool restoredWordsInside(const heap_descriptor& savedLisp, const heap_descriptor& native) {
  if (!recordListInside(threadctl_available, native) ||
      !recordListInside(threadctl_active, native) || !placeholderRecordInside(native))
    return false;
  if (!bitmapInside(native)) return false;
  for (const uint32_t* word : kConsPageWords)
    if (!zeroOrPageInside(*word, savedLisp)) return false;
  for (uint32_t page : GsGenConsPage)
    if (!zeroOrPageInside(page, savedLisp)) return false;
  // An aging area, for one, is named only inside a scavenge, which never
  // saves an image: one named here would become an old area over live
  // objects.
  if (!recordWordsHeld()) return false;
  for (const uint32_t* word : kNewSpaceBoundaries)
    if (!boundaryInside(*word, savedLisp)) return false;
  return newSpaceLaidOut(savedLisp) && tenureCatchupInside() && bitmapCoversTheHeap(savedLisp) &&
         freeListsInside(native) && waterMarksInside(native) && lispstaticRegistryInside(native);
}

bool oldAreasInside(const heap_descriptor& savedLisp, uint32_t offset,
                    const image_area_table& table) {
  // The chain, read where the areas now lie.
  const auto now = [offset](const gc::GsOldArea* area) {
    return reinterpret_cast<const gc::GsOldArea*>(static_cast<uintptr_t>(placeOf(area) + offset));
  };
  const auto onChain = [&](const gc::GsOldArea* wanted) {
    for (const gc::GsOldArea* area = GsOldAreas; area; area = now(area)->next)
      if (area == wanted) return true;
    return false;
  };
  uint32_t count = 0;
  uint32_t previousEnd = savedLisp.base;
  const gc::GsOldArea* newest = nullptr;
  for (const gc::GsOldArea* area = GsOldAreas; area; area = now(area)->next) {
    const uint32_t start = placeOf(area);
    if (++count > kImageMaxAreas || start < previousEnd ||
        !insideRange(start, sizeof(gc::GsOldArea), savedLisp))
      return false;
    const uint32_t end = now(area)->end;
    if (end < start + sizeof(gc::GsOldArea) || end > savedLisp.brk) return false;
    if (!areaLaidOut(start, *now(area)) || !loadedFromTheFile(start, end, offset, table))
      return false;
    previousEnd = end;
    newest = area;
  }
  if (newest != GsLastOldArea || count != GsOldAreaCt) return false;  // 0 without areas
  for (gc::GsOldArea* const* word : kAreaWords)
    if (*word != nullptr && !onChain(*word)) return false;
  // The old cons page that allocation takes cells from is one of an area's.
  const auto amongConsPages = [&](uint32_t page) {
    for (const gc::GsOldArea* area = GsOldAreas; area; area = now(area)->next)
      if (page >= now(area)->lowestConsPage && page < now(area)->end) return true;
    return false;
  };
  if (GsOldConsPage != 0 && !amongConsPages(GsOldConsPage)) return false;
  const gc::GsNewArea& semispace = GsNewAllocationArea;
  // The semispace's page map and its cons pages came from the file (its
  // other objects end where a word of the nil block says).
  if (GsNewSemiSize != 0 &&
      (!loadedFromTheFile(semispace.start, GsNewOther1, offset, table) ||
       (semispace.pageLowMark < semispace.end &&
        !loadedFromTheFile(semispace.pageLowMark, semispace.end, offset, table))))
    return false;
  return chainInside(GsSVC_head, GsSVC_tail, nullptr, offset) &&
         chainInside(GsCVC_head, GsCVC_tail, &GsCVC_count, offset);
}

}  // namespace image_file
