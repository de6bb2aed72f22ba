/*
 * Wraps a shared byte vector with bounds-checked reads and writes. SetByte reports each real
 * change as a one-byte range. It raises ModifiedChanged only on the first change, since nothing
 * here clears modified_.
 */
#include "app/Controls/HexDocument.h"

#include <string>
#include <utility>

#include "core/Utils/Exceptions.h"

namespace ostrella {

namespace {

// Valid indexes are 0 to size - 1; on an empty document every index throws.
void CheckIndex(qint64 index, qint64 size) {
  if (index < 0 || index >= size) {
    throw ArgumentOutOfRangeError("index", "byte " + std::to_string(index) + " of a " +
                                               std::to_string(size) + "-byte document");
  }
}

}  // namespace

HexDocument::HexDocument(std::shared_ptr<Bytes> bytes, QObject* parent)
    : QObject(parent), bytes_(bytes ? std::move(bytes) : std::make_shared<Bytes>()) {}

uint8_t HexDocument::ByteAt(qint64 index) const {
  CheckIndex(index, Size());
  return (*bytes_)[static_cast<size_t>(index)];
}

void HexDocument::SetByte(qint64 index, uint8_t value) {
  CheckIndex(index, Size());
  uint8_t& byte = (*bytes_)[static_cast<size_t>(index)];
  // Writing the value a byte already holds emits nothing and leaves the modified flag as it was.
  if (byte == value) return;
  byte = value;
  emit BytesChanged(index, index);
  if (!modified_) {
    modified_ = true;
    emit ModifiedChanged(true);
  }
}

}  // namespace ostrella
