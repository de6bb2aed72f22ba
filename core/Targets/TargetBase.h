#pragma once

#include <memory>
#include <string>

#include "core/Targets/FlashAlgo.h"
#include "core/Targets/MemoryMap.h"

namespace ostrella {

// A device the system can flash. Complete when its creator hands it out; only read afterwards,
// so the built-in targets can be shared by concurrent operations.
class TargetBase {
 public:
  virtual ~TargetBase() = default;
  virtual const std::string& Name() const = 0;
  virtual const ostrella::MemoryMap& MemoryMap() const = 0;
  virtual const std::shared_ptr<const ostrella::FlashAlgo>& FlashAlgo() const = 0;
};

class CommonTarget : public TargetBase {
 public:
  CommonTarget(std::string name, ostrella::MemoryMap memory_map,
               std::shared_ptr<const ostrella::FlashAlgo> flash_algo);

  const std::string& Name() const override { return name_; }
  const ostrella::MemoryMap& MemoryMap() const override { return memory_map_; }
  const std::shared_ptr<const ostrella::FlashAlgo>& FlashAlgo() const override {
    return flash_algo_;
  }

 private:
  std::string name_;
  ostrella::MemoryMap memory_map_;
  std::shared_ptr<const ostrella::FlashAlgo> flash_algo_;
};

}  // namespace ostrella
