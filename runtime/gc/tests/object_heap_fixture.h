// A fixture heap with makers for objects of every kind the printer and the
// frame walker read, laid out by hand in old space.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/gc/allocation.h"
#include "runtime/gc/object_extent.h"
#include "runtime/gc/tests/walk_fixture.h"
#include "runtime/rs/object_layout.h"
#include "testing/temp_path.h"

namespace gc_test {

// Formats into a 256-byte buffer, so vsnprintf truncates any longer result to 255 characters; the
// tests use it to build expected printer output that embeds an address.
inline std::string format(const char* text, ...) {
  char buffer[256];
  va_list arguments;
  va_start(arguments, text);
  std::vsnprintf(buffer, sizeof buffer, text, arguments);
  va_end(arguments);
  return buffer;
}

// Everything written to a temporary file by `print`.
template <class Print>
std::string captured(Print print) {
  // The text returned is whatever `print` wrote past the stream's position when it was handed
  // over: the length comes from ftell after the flush, and the stream is rewound before reading.
  FILE* file = testing_support::processTempStream();
  print(file);
  // The flush must come before ftell so that output still buffered is counted and can be read
  // back.
  std::fflush(file);
  std::string output(static_cast<size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  const size_t got = std::fread(output.data(), 1, output.size(), file);
  // Trims to what fread actually returned, in case it reads fewer bytes than ftell reported.
  output.resize(got);
  std::fclose(file);
  return output;
}

// Builds each object by writing its words through `at` and returning its address tagged by
// pointerWord; the printer and frame-walker tests print these objects or follow them.
class ObjectHeap : public WalkHeap {
 protected:
  using lispval = lisp::lispval;

  // An old-space object of the header's extent; every word after the
  // header nil, then `length` in word 1 when given.
  lispval other(uint32_t header, int32_t length = -1, bool old = true) {
    // When a length is given it goes into word 1 as a fixnum; otherwise word 1 is nil. extentOf
    // reads the header together with that word to size the object, and the expectation flags any
    // header whose extent comes out as zero bytes.
    const uint32_t lengthWord = length >= 0 ? lisp::makeFixnum(length) : nil();
    const uint32_t bytes = gc::extentOf(header, lengthWord).bytes;
    EXPECT_GT(bytes, 0u) << "header 0x" << std::hex << header;
    // `old` is false only where an object has to sit in new space, as the sysvector case in the
    // printer test does.
    const uint32_t object = old ? other_from_old_xsmp(bytes) : other_from_new_xsmp(bytes);
    at(object) = header;
    for (uint32_t word = 1; word < bytes / 4; ++word) at(object + 4 * word) = nil();
    // Word 1 is written after the nil fill so that the fill cannot overwrite the length.
    at(object + 4) = lengthWord;
    return lisp::pointerWord(object, lisp::Tag::Other);
  }
  uint32_t& slot(lispval object, uint32_t word) {
    // Word 0 is the header, so slot 1 is the first word after it; structures and entry vectors
    // store their slots from 1 on.
    return at(lisp::objectAddress(object) + 4 * word);
  }
  lispval cons(lispval first, lispval rest) {
    // The car goes in the cell's word 0 and the cdr in word 1.
    const uint32_t cell = cons_from_old();
    at(cell) = first;
    at(cell + 4) = rest;
    return lisp::pointerWord(cell, lisp::Tag::Cons);
  }
  lispval list(const std::vector<lispval>& elements) {
    lispval result = nil();
    // Conses from the last element back to the first, so the first element ends up at the head; an
    // empty vector gives nil.
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) result = cons(*it, result);
    return result;
  }
  lispval string(const std::u16string& characters) {
    // Word 1 holds the character count. The 16-bit characters are copied from byte 8 onward at 2
    // bytes each, so u"FOO" gives length 3 and 6 bytes of text.
    const lispval object =
        other(lisp::type_code::SimpleString, static_cast<int32_t>(characters.size()));
    std::memcpy(reinterpret_cast<void*>(lisp::objectAddress(object) + 8), characters.data(),
                2 * characters.size());
    return object;
  }
  lispval symbol(const std::u16string& name, uint8_t type = lisp::kSymbolTypeByte) {
    // The header word is the bare type byte, which lets a caller make a locative symbol that has
    // the same layout. The name slot always gets a freshly made string.
    const uint32_t object = other_from_old_xsmp(sizeof(lisp::SymbolObject));
    at(object) = type;
    for (uint32_t word = 1; word < 8; ++word) at(object + 4 * word) = nil();
    at(object + offsetof(lisp::SymbolObject, name)) = string(name);
    return lisp::pointerWord(object, lisp::Tag::Symbol);
  }
  // A function whose entry is the start of its code vector of `units`.
  lispval function(uint32_t units = 8) {
    // The function's start is the code vector's address plus 4, just past its header, and
    // codeVector points back to the tagged vector. The printer prints a function through that
    // vector.
    const lispval code = other(lisp::headerWithLength(lisp::type_code::CodeVector, units));
    const lispval function = other(lisp::headerWord(lisp::type_code::Function));
    lisp::FunctionObject* object = lisp::objectOf<lisp::FunctionObject>(function);
    object->start = lisp::objectAddress(code) + 4;
    object->codeVector = code;
    return function;
  }
  lispval structure(const std::vector<lispval>& slots) {
    // The slot count is carried in the header, and the slots are written from word 1 on in the
    // order given.
    const lispval object = other(lisp::headerWithLength(lisp::type_code::Structure, slots.size()));
    for (size_t i = 0; i < slots.size(); ++i) slot(object, 1 + i) = slots[i];
    return object;
  }
  lispval entryVector(uint32_t length, lispval first) {
    // Only word 1 is set; in the printer tests it holds the entry's name string or a non-string
    // value.
    const lispval object = other(lisp::headerWithLength(lisp::type_code::EntryVector, length));
    slot(object, 1) = first;
    return object;
  }
  static lispval fixnum(int32_t n) { return lisp::makeFixnum(n); }
  // Returns fixnums 1 through count; a count of zero or less gives an empty vector.
  std::vector<lispval> numbers(int32_t count) {
    std::vector<lispval> result;
    for (int32_t i = 1; i <= count; ++i) result.push_back(fixnum(i));
    return result;
  }
};

}  // namespace gc_test
