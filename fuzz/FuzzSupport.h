#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace ostrella::fuzzing {

// Sends the log and the plain console lines nowhere, with every level enabled, so that the
// texts are still formatted but a run does not drown in them. Once per process.
void InstallQuietConsole();

// A folder of this process below the temporary folder, for the files the entry points read;
// made on first use, removed at exit.
std::filesystem::path ScratchFolder();

void WriteFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// A broken property of the product: reported as a crash, so libFuzzer keeps the input.
[[noreturn]] void Finding(std::string_view what);

inline std::span<const uint8_t> Input(const uint8_t* data, size_t size) { return {data, size}; }

}  // namespace ostrella::fuzzing
