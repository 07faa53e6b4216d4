/*
 * Saves and restores the collector's global state as a fixed array of kGcDataWords 32-bit words.
 * kGcDataWordsTable pairs each slot with the address of one variable, or with a null placeholder.
 * capture_gc_data and restore_gc_data both walk the table by index, so a slot's position in the
 * table is its position in the record. After copying, restore_gc_data rebuilds the values the
 * record leaves out and the values that name addresses inside this library. A record can only be
 * restored by code whose table has the same order as the one that captured it.
 */
#include "runtime/gc/gc_data_record.h"

#include <cstring>

#include "runtime/gc/gc_state.h"
#include "runtime/gc/heap_areas.h"
#include "runtime/gc/heap_walkers.h"
#include "runtime/load/startup_services.h"

namespace gc {

namespace {
// In restore_gc_data, maxheapsize counts 2^18 heap bytes per word of the protect bitmap, less
// kMaxHeapSlack. For example, 16 words give 16 × 262144 − 524288 = 3670016 bytes.
constexpr uint32_t kBytesPerBitmapWord = 1u << 18;
constexpr uint32_t kMaxHeapSlack = 0x80000;
}  // namespace

// Stringizes the argument for the slot's name and stores its address. Expressions such as
// GsNewAllocationArea.start or GsGenConsPage[3] work as well as plain names, because only & is
// applied to them.
#define GC_WORD(variable) \
  GcDataWord {            \
#variable, &variable  \
  }
// Keeps a slot's place in the record with no variable behind it: capture writes 0 there and
// restore skips it.
#define GC_UNUSED     \
  GcDataWord {        \
    "unused", nullptr \
  }

// The entry order is the record layout. Inserting, removing or moving an entry shifts every later
// slot and makes older records restore into the wrong variables.
const std::array<GcDataWord, kGcDataWords> kGcDataWordsTable = {{
    GC_WORD(setf_protect_bmap),
    GC_WORD(setf_protect_bmap_size),
    GC_WORD(GsOldAreas),
    GC_WORD(GsLastOldArea),
    GC_WORD(GsOldAreaCt),
    GC_WORD(GsAgingArea),
    GC_WORD(GsAgingAreaSize),
    GC_WORD(GsOldPageArea),
    GC_WORD(GsOldConsPage),
    GC_WORD(GsOldSmallOtherArea),
    GC_WORD(GsOldBigOtherArea),
    GC_WORD(GsNewAllocationArea.start),
    GC_WORD(GsNewAllocationArea.end),
    GC_WORD(GsNewSemiSize),
    GC_WORD(GsNewScavengeToArea),
    GC_WORD(GsNewFence),
    GC_WORD(GsNewFenceLV),
    GC_WORD(GsNewTop),
    GC_WORD(GsNewReserve),
    GC_WORD(GsNewHidden),
    GC_WORD(GsNewAllocationArea.pageLowMark),
    GC_UNUSED,
    GC_WORD(xxGsAllocConsPage),
    GC_WORD(GsNewOther1),
    GC_WORD(GsNewPagemap),
    GC_WORD(GsMinFreeOldOther),
    GC_WORD(GsMinFreeOldSyms),
    GC_WORD(GsMinFreeNewOther),
    GC_WORD(GsMinFreeNewPageSpace),
    GC_WORD(GsMinFreeNewPercent),
    GC_WORD(GsExpFreeNewPercent),
    GC_WORD(GsExpFreeOldPercent),
    GC_WORD(GsNewExpansion),
    GC_WORD(GsOldExpansion),
    GC_WORD(GsConsTenuresWaiting),
    GC_WORD(GsOtherTenuresWaiting),
    GC_WORD(GsNewQuantum),
    GC_WORD(GsCtlFlags),
    GC_WORD(GsWeakChain),
    GC_WORD(GsFinlzChain),
    GC_UNUSED,
    GC_WORD(GsCodeTree),
    GC_WORD(GsTenureLimit),
    GC_WORD(GsGenSpread),
    GC_WORD(GsCCPCons),
    GC_WORD(GsCCPQueue),
    GC_WORD(GsCCICons),
    GC_WORD(GsCCOther),
    GC_WORD(GsTenureCatchupConsArea),
    GC_WORD(GsTenureCatchupConsPage),
    GC_WORD(GsTenureCatchupConsItem),
    GC_WORD(GSTCACons),
    GC_WORD(GSTCPCons),
    GC_WORD(GSTCICons),
    GC_WORD(GsOldBitMapSize),
    GC_WORD(GsBitMapArea),
    GC_WORD(GsPMVO),
    GC_WORD(GsPMS),
    GC_WORD(GsPMPfx),
    GC_WORD(GsInGlobalGc),
    GC_WORD(GsGenConsPage[0]),
    GC_WORD(GsGenConsPage[1]),
    GC_WORD(GsGenConsPage[2]),
    GC_WORD(GsGenConsPage[3]),
    GC_WORD(GsGenConsPage[4]),
    GC_WORD(GsGenConsPage[5]),
    GC_WORD(GsGenConsPage[6]),
    GC_WORD(GsGenConsPage[7]),
    GC_WORD(GsGenConsPage[8]),
    GC_WORD(GsGenConsPage[9]),
    GC_WORD(GsGenConsPage[10]),
    GC_WORD(GsGenConsPage[11]),
    GC_WORD(GsGenConsPage[12]),
    GC_WORD(GsGenConsPage[13]),
    GC_WORD(GsGenConsPage[14]),
    GC_WORD(GsGenConsPage[15]),
    GC_WORD(GsGenConsPage[16]),
    GC_WORD(GsGenConsPage[17]),
    GC_WORD(GsGenConsPage[18]),
    GC_WORD(GsGenConsPage[19]),
    GC_WORD(GsGenConsPage[20]),
    GC_WORD(GsGenConsPage[21]),
    GC_WORD(GsGenConsPage[22]),
    GC_WORD(GsGenConsPage[23]),
    GC_WORD(GsGenConsPage[24]),
    GC_WORD(GsGenConsPage[25]),
    GC_WORD(GsUT),
    GC_WORD(GsOldAreaType),
    GC_WORD(GsOpenOldAreaFence),
    GC_WORD(GsRecentTenures),
    GC_WORD(GsOldShrinkage),
    GC_WORD(GsNewShrinkage),
    GC_WORD(GsSVC_tail),
    GC_WORD(GsSVC_head),
    GC_WORD(GsCVC_tail),
    GC_WORD(GsCVC_head),
    GC_WORD(GsCVC_count),
    GC_WORD(Gslispstatic_count),
    GC_WORD(Gslispstatic_min),
    GC_WORD(Gslispstatic_max),
    GC_WORD(first_lispstatic),
    GC_WORD(last_lispstatic),
    GC_WORD(last_lispstatic_index),
    GC_WORD(lispstatic_block_blocks),
}};

#undef GC_WORD
#undef GC_UNUSED

}  // namespace gc

extern "C" {

// Each slot is zeroed before the copy, so a placeholder slot always reads 0.
void capture_gc_data(uint32_t record[gc::kGcDataWords]) {
  for (uint32_t i = 0; i < gc::kGcDataWords; ++i) {
    const void* variable = gc::kGcDataWordsTable[i].variable;
    record[i] = 0;
    // Copies exactly 4 bytes whatever the variable's declared type, so each listed variable is
    // treated as one 32-bit word.
    if (variable) std::memcpy(&record[i], variable, 4);
  }
}

// Writes the slots back in table order first, because the derived values below read restored ones
// such as setf_protect_bmap_size, GsSVC_head and GsNewTop.
void restore_gc_data(const uint32_t record[gc::kGcDataWords]) {
  for (uint32_t i = 0; i < gc::kGcDataWords; ++i)
    if (void* variable = gc::kGcDataWordsTable[i].variable) std::memcpy(variable, &record[i], 4);
  // Derived rather than stored: recomputed from the restored bitmap size, as in the worked figure
  // at kBytesPerBitmapWord.
  maxheapsize = setf_protect_bmap_size * gc::kBytesPerBitmapWord - gc::kMaxHeapSlack;
  // Mended: the tail of an empty chain names the chain's head word, which
  // lies in this library, not where the saving process had it loaded.
  if (GsSVC_head == 0) GsSVC_tail = gc::addressOf(&GsSVC_head);
  if (GsCVC_head == 0) GsCVC_tail = gc::addressOf(&GsCVC_head);
  // Not in the record, but the write barrier needs it.
  GsNewTopLV = GsNewTop + lisp::kPointerBias;
  // Not in the record either: growth and packing align to it.
  GsWorstCasePagesize = gc::worstCasePageSize();
  // The areas are the record's now.
  gc::forgetAreaIndex();
}

}  // extern "C"
