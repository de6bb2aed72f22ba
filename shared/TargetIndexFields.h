/*
 * Tables that pair each property name of a catalogue entry with the member of DeviceInfo or
 * MemoryInfo that it fills. A reader looks up a property by name and writes through the member
 * pointer, so both readers fill the same members for the same names.
 */
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/Models/TargetIndex.h"

namespace ostrella {

// What the readers of "targets_index.json" share: the leading mark a file may carry, and the
// properties of a device object and of a memory object, but "memories".
inline constexpr std::string_view kTargetIndexByteOrderMark = "\xEF\xBB\xBF";

// A property whose value must be a string, assigned through the member pointer into a record of
// type Record.
template <typename Record>
using TextField = std::pair<std::string_view, std::string Record::*>;
// A property whose value must be true or false; any other value under one of these names fails the
// reading.
template <typename Record>
using FlagField = std::pair<std::string_view, bool Record::*>;

// The tables lack "memories", so each reader checks that name before looking here. An unlisted
// name is read as a value to skip.
inline constexpr TextField<DeviceInfo> kDeviceTexts[] = {
    {"deviceName", &DeviceInfo::DeviceName},
    {"vendor", &DeviceInfo::Vendor},
    {"family", &DeviceInfo::Family},
    {"subFamily", &DeviceInfo::SubFamily},
    {"packFileName", &DeviceInfo::PackFileName},
    {"core", &DeviceInfo::Core},
    {"coreVersion", &DeviceInfo::CoreVersion},
    {"endian", &DeviceInfo::Endian},
    {"clock", &DeviceInfo::Clock}};
inline constexpr FlagField<DeviceInfo> kDeviceFlags[] = {{"fpu", &DeviceInfo::Fpu},
                                                         {"mpu", &DeviceInfo::Mpu}};
inline constexpr TextField<MemoryInfo> kMemoryTexts[] = {{"id", &MemoryInfo::Id},
                                                         {"start", &MemoryInfo::Start},
                                                         {"size", &MemoryInfo::Size},
                                                         {"type", &MemoryInfo::Type}};
inline constexpr FlagField<MemoryInfo> kMemoryFlags[] = {{"startup", &MemoryInfo::Startup},
                                                         {"default", &MemoryInfo::Default}};

}  // namespace ostrella
