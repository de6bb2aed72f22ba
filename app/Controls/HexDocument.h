#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrella {

// The editable byte document behind the hex view. It works on the very bytes it is given, with
// no copy: an edit changes the caller's buffer in place, so whoever holds the same buffer (the
// view model's file content) sees it. Edits overwrite; the length never changes.
class HexDocument : public QObject {
  Q_OBJECT

 public:
  using Bytes = std::vector<uint8_t>;

  explicit HexDocument(std::shared_ptr<Bytes> bytes, QObject* parent = nullptr);

  qint64 Size() const { return static_cast<qint64>(bytes_->size()); }
  uint8_t ByteAt(qint64 index) const;
  // Fails with an out-of-range error for an index outside the document.
  void SetByte(qint64 index, uint8_t value);
  bool IsModified() const { return modified_; }
  const std::shared_ptr<Bytes>& Buffer() const { return bytes_; }

 signals:
  // Bytes [from, to] changed.
  void BytesChanged(qint64 from, qint64 to);
  void ModifiedChanged(bool modified);

 private:
  std::shared_ptr<Bytes> bytes_;
  bool modified_ = false;
};

}  // namespace ostrella
