/*
 * Holds a target's name, memory map and shared flash algorithm, set once at construction and only
 * read afterwards.
 */
#include "core/Targets/TargetBase.h"

#include <utility>

namespace ostrella {

CommonTarget::CommonTarget(std::string name, ostrella::MemoryMap memory_map,
                           std::shared_ptr<const ostrella::FlashAlgo> flash_algo)
    : name_(std::move(name)),
      memory_map_(std::move(memory_map)),
      flash_algo_(std::move(flash_algo)) {}

}  // namespace ostrella
